/*
 * Builds a command result's JSON object, with top-level keys in insertion order and details sorted
 * by key.
 */
#include "Shared/EasyAgentCommandResult.h"

namespace velmora {

nlohmann::ordered_json EasyAgentCommandResult::toJSON() const {
  nlohmann::ordered_json object;
  object["accepted"] = accepted;
  object["message"] = message;
  object["details"] = nlohmann::ordered_json::object();
  for (const auto& [key, value] : details) object["details"][key] = value;
  return object;
}

}  // namespace velmora
