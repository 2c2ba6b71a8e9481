/*
 * Writes the input status as a JSON object whose key order is the order of the assignments,
 * because ordered_json keeps insertion order.
 */
#include "Shared/EasyAgentInputStatusSnapshot.h"

namespace velmora {

namespace {

// Tests whether the optional holds a value, not the value itself: a held false or 0 is written,
// and an empty optional leaves no key rather than a null.
template <typename T>
void putIfPresent(nlohmann::ordered_json& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}

}  // namespace

nlohmann::ordered_json EasyAgentInputStatusSnapshot::toJSON() const {
  nlohmann::ordered_json o;
  o["bluetoothHIDConnected"] = bluetoothHIDConnected;
  o["interruptChannelConnected"] = interruptChannelConnected;
  o["inputGateEnabled"] = inputGateEnabled;
  o["inputGateReason"] = inputGateReason;
  o["mousePassthroughEnabled"] = mousePassthroughEnabled;
  o["appActive"] = appActive;
  o["targetInputWindowBound"] = targetInputWindowBound;
  putIfPresent(o, "targetInputWindowKey", targetInputWindowKey);
  putIfPresent(o, "targetInputWindowNumber", targetInputWindowNumber);
  o["pointerSurfaceWidth"] = pointerSurfaceWidth;
  o["pointerSurfaceHeight"] = pointerSurfaceHeight;
  o["pointerSurfaceOrientation"] = pointerSurfaceOrientation;
  // The four frame values are tested one by one, so an object can carry some of them without the
  // others.
  putIfPresent(o, "inputSurfaceFrameX", inputSurfaceFrameX);
  putIfPresent(o, "inputSurfaceFrameY", inputSurfaceFrameY);
  putIfPresent(o, "inputSurfaceFrameWidth", inputSurfaceFrameWidth);
  putIfPresent(o, "inputSurfaceFrameHeight", inputSurfaceFrameHeight);
  o["displayRotationDegrees"] = displayRotationDegrees;
  o["absolutePointerTransportEnabled"] = absolutePointerTransportEnabled;
  return o;
}

}  // namespace velmora
