/*
 * Holds the fixed quality choices and turns a stored value into a label or a display size.
 */
#include "Shared/EasyAirPlayQuality.h"

#include <algorithm>

namespace velmora {

const std::vector<std::string>& EasyAirPlayQuality::allowedValues() {
  // Built on first use and kept until the program ends, so callers may hold on to the reference.
  static const std::vector<std::string> values{"balanced", "high"};
  return values;
}

const std::vector<std::pair<std::string, std::string>>& EasyAirPlayQuality::labels() {
  static const std::vector<std::pair<std::string, std::string>> values{{"high", "High"}, {"balanced", "Balanced"}};
  return values;
}

std::string EasyAirPlayQuality::label(const std::string& stored) {
  const auto& allowed = allowedValues();
  // A stored "ultra" is replaced by "high" here and so reads "High".
  std::string value = std::find(allowed.begin(), allowed.end(), stored) != allowed.end() ? stored : defaultValue;
  for (const auto& [raw, text] : labels())
    if (raw == value) return text;
  // Reached only when an allowed value has no entry in labels().
  return value;
}

EasyAirPlayQuality::DisplaySize EasyAirPlayQuality::displaySize(const std::string& quality) {
  if (quality == "balanced") return {1920, 1080};
  return {2560, 1440};
}

}  // namespace velmora
