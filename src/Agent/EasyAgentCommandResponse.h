#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "Shared/EasyAgentCommandResult.h"

namespace velmora {

// The body of a command reply: which command ran and its outcome.
struct EasyAgentCommandResponse {
  std::string requestID;
  std::string command;
  EasyAgentCommandResult result;

  nlohmann::ordered_json toJSON() const;
};

}  // namespace velmora
