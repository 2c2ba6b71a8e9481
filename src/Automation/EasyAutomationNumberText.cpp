#include "Automation/EasyAutomationNumberText.h"

#include <locale.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <string>

namespace velmora {

std::optional<double> wholeCDouble(std::string_view text) {
  // strtod skips leading blanks, which must count as extra characters here.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
  static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", nullptr);
  const std::string copy(text);  // strtod needs a terminated text
  char* end = nullptr;
  const double value = ::strtod_l(copy.c_str(), &end, cLocale);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> wholeSignedInteger(std::string_view text, int base) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // from_chars takes no sign of its own for the magnitude; reading it
  // unsigned keeps INT64_MIN in range.
  std::uint64_t magnitude = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr std::uint64_t limit = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > limit + 1) return std::nullopt;
    return magnitude == limit + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > limit) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace velmora
