#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace velmora {

// The outcome of one agent or automation-replay command.
struct EasyAgentCommandResult {
  bool accepted = false;
  std::string message;
  std::map<std::string, std::string> details;

  // {"accepted":…,"message":…,"details":{…}}; details is written even when empty.
  nlohmann::ordered_json toJSON() const;
};

}  // namespace velmora
