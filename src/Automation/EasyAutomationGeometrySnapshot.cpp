/*
 * Flattens an agent status, including its nested input part, into one value and writes that value
 * as a JSON object. The constructor copies the plain members and builds the two optional shapes
 * only when all the numbers they need are present. toJSON leaves out an optional shape that is
 * absent or not finite, while the members it assigns directly are written whatever they hold.
 */
#include "Automation/EasyAutomationGeometrySnapshot.h"

namespace velmora {

EasyAutomationGeometrySnapshot::EasyAutomationGeometrySnapshot(const EasyAgentStatusSnapshot& status)
    : activeVideoSource(status.activeVideoSource),
      streamHealth(status.streamHealth),
      framePresent(status.framePresent),
      activeVideoIsLive(status.activeVideoIsLive),
      bluetoothHIDConnected(status.input.bluetoothHIDConnected),
      interruptChannelConnected(status.input.interruptChannelConnected),
      inputGateEnabled(status.input.inputGateEnabled),
      inputGateReason(status.input.inputGateReason),
      pointerSurfaceSize{status.input.pointerSurfaceWidth, status.input.pointerSurfaceHeight},
      pointerSurfaceOrientation(status.input.pointerSurfaceOrientation),
      displayRotationDegrees(status.input.displayRotationDegrees),
      absolutePointerTransportEnabled(status.input.absolutePointerTransportEnabled) {
  // Both dimensions must be present: a width of 1170 without a height leaves frameSize empty
  // instead of giving 1170 by 0.
  if (status.frameWidth && status.frameHeight)
    frameSize = EasyAutomationSize{static_cast<double>(*status.frameWidth), static_cast<double>(*status.frameHeight)};
  const auto& in = status.input;
  if (in.inputSurfaceFrameX && in.inputSurfaceFrameY && in.inputSurfaceFrameWidth && in.inputSurfaceFrameHeight)
    inputSurfaceFrame = EasyAutomationRect{*in.inputSurfaceFrameX, *in.inputSurfaceFrameY, *in.inputSurfaceFrameWidth,
                                           *in.inputSurfaceFrameHeight};
}

nlohmann::ordered_json EasyAutomationGeometrySnapshot::toJSON() const {
  // ordered_json keeps keys in the order of assignment, so moving a line below changes the order
  // in the output.
  nlohmann::ordered_json o;
  o["activeVideoSource"] = activeVideoSource;
  o["streamHealth"] = streamHealth;
  o["framePresent"] = framePresent;
  putIfFinite(o, "frameSize", frameSize);
  o["activeVideoIsLive"] = activeVideoIsLive;
  o["bluetoothHIDConnected"] = bluetoothHIDConnected;
  o["interruptChannelConnected"] = interruptChannelConnected;
  o["inputGateEnabled"] = inputGateEnabled;
  o["inputGateReason"] = inputGateReason;
  // This size is not optional, so its key is written even when a side is not finite, and that side
  // becomes 0.
  o["pointerSurfaceSize"] = pointerSurfaceSize.toJSON();
  o["pointerSurfaceOrientation"] = pointerSurfaceOrientation;
  putIfFinite(o, "inputSurfaceFrame", inputSurfaceFrame);
  o["displayRotationDegrees"] = displayRotationDegrees;
  o["absolutePointerTransportEnabled"] = absolutePointerTransportEnabled;
  return o;
}

}  // namespace velmora
