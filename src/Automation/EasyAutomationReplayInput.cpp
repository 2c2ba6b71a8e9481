/*
 * Turns the text details of a recorded input into the numbers a replay sends, and decides whether
 * the input can be replayed at all. The typed readers return nothing when a detail is missing or
 * unusable, and isReplayable builds on them, so an event that passes it has the values its kind
 * needs.
 */
#include "Automation/EasyAutomationReplayInput.h"

#include <array>
#include <cmath>
#include <string_view>

#include "Automation/EasyAutomationNumberText.h"

namespace velmora {

namespace {

std::string_view trimmed(std::string_view s, std::string_view set) {
  const auto first = s.find_first_not_of(set);
  if (first == std::string_view::npos) return {};
  // The last match is an inclusive position, hence the + 1. It always exists here, since a first
  // match was found.
  return s.substr(first, s.find_last_not_of(set) - first + 1);
}

constexpr std::string_view blanks = " \t\n\r\v\f";

}  // namespace

std::optional<std::int64_t> EasyAutomationReplayInput::parseInt(const std::string* text) {
  if (!text) return std::nullopt;
  std::string_view s = trimmed(*text, blanks);
  // Only an unsigned 0x prefix selects base 16, so 0x1F gives 31; other text is read as decimal.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) return wholeSignedInteger(s.substr(2), 16);
  return wholeSignedInteger(s, 10);
}

std::optional<std::int64_t> EasyAutomationReplayInput::detailInt(const std::string& key) const {
  auto it = details.find(key);
  return parseInt(it == details.end() ? nullptr : &it->second);
}

std::optional<std::int8_t> EasyAutomationReplayInput::replayWheelDelta() const {
  auto it = details.find("boundedWheelDelta");
  if (it == details.end()) return std::nullopt;
  auto value = wholeCDouble(it->second);
  // The recorder writes no infinite or NaN step; such a text is no step.
  if (!value || !std::isfinite(*value)) return std::nullopt;
  // Fractions are cut towards zero, so -2.7 gives -2, and 200 is limited to 127. Limiting comes
  // before the cast because converting an out-of-range double to an integer is undefined.
  const double step = std::trunc(*value);
  if (step < -128) return std::int8_t(-128);
  if (step > 127) return std::int8_t(127);
  return static_cast<std::int8_t>(step);
}

std::optional<std::vector<std::uint8_t>> EasyAutomationReplayInput::replayKeys() const {
  auto it = details.find("keys");
  // A missing list gives nothing, while [] gives an empty list, which is a valid report with no
  // keys down.
  if (it == details.end()) return std::nullopt;
  std::string_view rest = trimmed(trimmed(it->second, blanks), "[]");
  std::vector<std::uint8_t> keys;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string piece(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (piece.empty()) continue;
    // Entries outside a byte are dropped without rejecting the list: [4,,300, 0x05] gives 4 and 5.
    if (auto v = parseInt(&piece); v && *v >= 0 && *v <= 255) keys.push_back(static_cast<std::uint8_t>(*v));
  }
  return keys;
}

// These tests mirror the conditions under which the engine's execute sends an event, so a change
// to a range or a kind belongs in both places.
bool EasyAutomationReplayInput::isReplayable() const {
  if (kind == "pointer") {
    static constexpr std::array<std::string_view, 6> phases = {"down",      "up",       "move",
                                                               "dragStart", "dragMove", "dragEnd"};
    if (!phonePoint) return false;
    for (auto p : phases)
      if (phase == p) return true;
    return false;
  }
  // A step that truncates to 0 still counts, since only the presence of a value is tested.
  if (kind == "scroll") return replayWheelDelta().has_value();
  if (kind == "keyboardReport") {
    auto modifiers = detailInt("modifiers");
    return modifiers && *modifiers >= 0 && *modifiers <= 255 && replayKeys().has_value();
  }
  if (kind == "consumerControl") {
    auto value = detailInt("value");
    return value && *value >= 0 && *value <= 65535;
  }
  return false;
}

}  // namespace velmora
