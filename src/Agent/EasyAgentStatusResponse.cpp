/*
 * Builds the JSON body of a status reply by nesting the server object and the snapshot's object
 * under separate keys.
 */
#include "Agent/EasyAgentStatusResponse.h"

namespace velmora {

nlohmann::ordered_json EasyAgentServerStatus::toJSON() const {
  return {{"host", host}, {"port", port}, {"listening", listening}, {"lastEvent", lastEvent}};
}

nlohmann::ordered_json EasyAgentStatusResponse::toJSON() const {
  nlohmann::ordered_json o;
  o["server"] = server.toJSON();
  o["easyMode"] = easyMode.toJSON();
  return o;
}

}  // namespace velmora
