#pragma once

#include <string>
#include <utility>
#include <vector>

namespace velmora {

// The stored AirPlay quality preference: the receiver session reads it to
// choose what it advertises, the settings offer it as a choice.
struct EasyAirPlayQuality {
  static constexpr const char* defaultsKey = "easyAirPlayQuality";
  static constexpr const char* defaultValue = "high";

  // "balanced", "high", in this order.
  static const std::vector<std::string>& allowedValues();
  // "High" or "Balanced"; a value outside allowedValues reads as "high".
  static std::string label(const std::string& stored);
  static const std::vector<std::pair<std::string, std::string>>& labels();
  struct DisplaySize {
    long width, height;
  };
  // "balanced" 1920 x 1080; "high" and any other value 2560 x 1440.
  static DisplaySize displaySize(const std::string& quality);
};

}  // namespace velmora
