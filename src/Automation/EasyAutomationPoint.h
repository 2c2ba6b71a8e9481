#pragma once

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>

namespace velmora {

// The shapes of an automation session file. JSON cannot hold a non-finite
// number: a shape with one is left out where it is optional, and such a
// number is written as 0 where the shape must be present.
struct EasyAutomationPoint {
  double x = 0;
  double y = 0;
  bool isFinite() const { return std::isfinite(x) && std::isfinite(y); }
  nlohmann::ordered_json toJSON() const;
};

struct EasyAutomationRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool isFinite() const {
    return std::isfinite(x) && std::isfinite(y) && std::isfinite(width) && std::isfinite(height);
  }
  nlohmann::ordered_json toJSON() const;
};

struct EasyAutomationSize {
  double width = 0;
  double height = 0;
  bool isFinite() const { return std::isfinite(width) && std::isfinite(height); }
  nlohmann::ordered_json toJSON() const;
};

// 0 in place of a value that JSON cannot hold.
inline double finiteOrZero(double value) { return std::isfinite(value) ? value : 0; }

// Sets `key` when the optional value is present and finite.
template <typename T>
void putIfFinite(nlohmann::ordered_json& object, const char* key, const std::optional<T>& value) {
  if (!value) return;
  if constexpr (std::is_same_v<T, double>) {
    if (std::isfinite(*value)) object[key] = *value;
  } else if constexpr (requires { value->toJSON(); }) {
    if (value->isFinite()) object[key] = value->toJSON();
  } else {
    object[key] = *value;
  }
}

}  // namespace velmora
