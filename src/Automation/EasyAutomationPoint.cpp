/*
 * Writes the shapes as JSON objects with their keys in alphabetical order and 0 for a non-finite
 * number, so no key is missing even when isFinite is false.
 */
#include "Automation/EasyAutomationPoint.h"

namespace velmora {

nlohmann::ordered_json EasyAutomationPoint::toJSON() const { return {{"x", finiteOrZero(x)}, {"y", finiteOrZero(y)}}; }

nlohmann::ordered_json EasyAutomationRect::toJSON() const {
  return {
      {"height", finiteOrZero(height)}, {"width", finiteOrZero(width)}, {"x", finiteOrZero(x)}, {"y", finiteOrZero(y)}};
}

nlohmann::ordered_json EasyAutomationSize::toJSON() const {
  return {{"height", finiteOrZero(height)}, {"width", finiteOrZero(width)}};
}

}  // namespace velmora
