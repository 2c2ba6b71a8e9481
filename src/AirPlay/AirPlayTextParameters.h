#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Reading "text/parameters" bodies: one parameter per CR LF line, and for
// SET_PARAMETER a name, a colon and a value.
namespace AirPlayTextParameters {

struct Assignment {
  std::string name;
  std::string value;
  bool operator==(const Assignment&) const = default;
};

// The media type of a Content-Type value, trimmed and lower-cased.
std::optional<std::string> normalizedContentType(const std::optional<std::string>& header);
// Lines split at CR LF only, trimmed, empty ones dropped.
std::vector<std::string> parameterLines(std::string_view text);
std::vector<Assignment> parameterAssignments(std::string_view text,
                                             const std::function<void(const std::string&)>& onMalformedLine = {});
// Leading and trailing white space and line breaks removed (Unicode).
std::string trimmed(std::string_view text);
// The body for a log line: CR and LF escaped, cut at 120 characters.
std::string rawPreview(std::string_view text);
// A decimal floating-point number filling the whole text, read the same
// in every locale; a sign, decimals and an exponent are allowed.
std::optional<double> parseDecimal(std::string_view text);
// The "%.6f" form, independent of the locale.
std::string formatDecimal(double value);

}  // namespace AirPlayTextParameters

}  // namespace velmora
