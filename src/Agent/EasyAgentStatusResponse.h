#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "Agent/EasyAgentStatusSnapshot.h"

namespace velmora {

// The server half of a status reply.
struct EasyAgentServerStatus {
  std::string host;
  std::int64_t port = 0;
  bool listening = false;
  std::string lastEvent;

  nlohmann::ordered_json toJSON() const;
};

// The body of a status reply.
struct EasyAgentStatusResponse {
  EasyAgentServerStatus server;
  EasyAgentStatusSnapshot easyMode;

  nlohmann::ordered_json toJSON() const;
};

}  // namespace velmora
