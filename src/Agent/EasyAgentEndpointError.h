#pragma once

#include <string>

namespace velmora {

// A refused request: the HTTP status and the text of its `error` reply.
struct EasyAgentEndpointError {
  int statusCode = 400;
  std::string message;
};

}  // namespace velmora
