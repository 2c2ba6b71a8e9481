#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "Shared/EasyAgentInputStatusSnapshot.h"

namespace velmora {

// Easy mode's live state as the agent sees it: the active source, its
// health, the current frame's size and the input snapshot. An absent
// optional is left out of the JSON object.
struct EasyAgentStatusSnapshot {
  std::string activeVideoSource;
  std::string streamHealth;
  bool framePresent = false;
  std::optional<std::int64_t> frameWidth;
  std::optional<std::int64_t> frameHeight;
  bool activeVideoIsLive = false;
  EasyAgentInputStatusSnapshot input;

  nlohmann::ordered_json toJSON() const;
  // Connected, interrupt channel open, gate open and a surface above 0.
  bool inputReady() const;
};

}  // namespace velmora
