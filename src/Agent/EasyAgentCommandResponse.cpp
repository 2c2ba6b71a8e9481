/*
 * Turns a command's outcome into the JSON reply body; ordered_json keeps the keys in insertion
 * order.
 */
#include "Agent/EasyAgentCommandResponse.h"

namespace velmora {

nlohmann::ordered_json EasyAgentCommandResponse::toJSON() const {
  nlohmann::ordered_json o;
  o["requestID"] = requestID;
  o["command"] = command;
  o["result"] = result.toJSON();
  return o;
}

}  // namespace velmora
