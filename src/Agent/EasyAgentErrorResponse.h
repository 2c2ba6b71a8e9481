#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace velmora {

// The body of a refused request: {"error": text}.
struct EasyAgentErrorResponse {
  std::string error;

  nlohmann::ordered_json toJSON() const { return {{"error", error}}; }
};

}  // namespace velmora
