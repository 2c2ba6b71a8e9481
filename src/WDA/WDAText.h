#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Helpers the automation-server channels share.
struct WDAText {
  // The text as user-perceived characters (extended grapheme clusters), in order.
  static std::vector<std::string> characters(std::string_view text);
  // True when every number in the value is finite: a body with NaN or an
  // infinity is refused before anything is sent.
  static bool allNumbersFinite(const nlohmann::ordered_json& value);
};

}  // namespace velmora
