/*
 * Writes the snapshot as a JSON object and reduces its input part to a single ready flag.
 */
#include "Agent/EasyAgentStatusSnapshot.h"

namespace velmora {

nlohmann::ordered_json EasyAgentStatusSnapshot::toJSON() const {
  nlohmann::ordered_json o;
  o["activeVideoSource"] = activeVideoSource;
  o["streamHealth"] = streamHealth;
  o["framePresent"] = framePresent;
  // Tests the optional, not the number: a stored 0 is still written, and either dimension can
  // appear alone.
  if (frameWidth) o["frameWidth"] = *frameWidth;
  if (frameHeight) o["frameHeight"] = *frameHeight;
  o["activeVideoIsLive"] = activeVideoIsLive;
  o["input"] = input.toJSON();
  return o;
}

bool EasyAgentStatusSnapshot::inputReady() const {
  return input.bluetoothHIDConnected && input.interruptChannelConnected && input.inputGateEnabled &&
         input.pointerSurfaceWidth > 0 && input.pointerSurfaceHeight > 0;
}

}  // namespace velmora
