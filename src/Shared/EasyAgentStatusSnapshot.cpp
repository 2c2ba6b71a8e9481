/*
 * Writes the status as a JSON object in insertion order, with the input status nested as its own
 * object.
 */
#include "Shared/EasyAgentStatusSnapshot.h"

namespace velmora {

nlohmann::ordered_json EasyAgentStatusSnapshot::toJSON() const {
  nlohmann::ordered_json o;
  o["activeVideoSource"] = activeVideoSource;
  o["streamHealth"] = streamHealth;
  o["framePresent"] = framePresent;
  // Width and height are tested separately; either can appear alone.
  if (frameWidth) o["frameWidth"] = *frameWidth;
  if (frameHeight) o["frameHeight"] = *frameHeight;
  o["activeVideoIsLive"] = activeVideoIsLive;
  o["input"] = input.toJSON();
  return o;
}

}  // namespace velmora
