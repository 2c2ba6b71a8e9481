#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "Shared/EasyAgentInputStatusSnapshot.h"

namespace velmora {

// Easy mode's live state as the agent endpoint and the automation recorder
// read it. An absent optional is left out of the JSON object.
struct EasyAgentStatusSnapshot {
  std::string activeVideoSource;
  std::string streamHealth;
  bool framePresent = false;
  std::optional<std::int64_t> frameWidth;
  std::optional<std::int64_t> frameHeight;
  bool activeVideoIsLive = false;
  EasyAgentInputStatusSnapshot input;

  nlohmann::ordered_json toJSON() const;
};

}  // namespace velmora
