#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace velmora {

// The agent's bearer token: made from the system's secure generator,
// compared in constant time, checked on every request.
struct EasyAgentEndpointAccessControl {
  // URL-safe Base64 without padding of max(byteCount, 16) random bytes.
  static std::string makeAccessToken(std::size_t byteCount);
  static bool constantTimeEquals(std::string_view a, std::string_view b);
  // "authorization: Bearer TOKEN" (scheme in any letter case, any white space between).
  static bool isAuthorized(const std::map<std::string, std::string>& headers, std::string_view expectedToken);
};

}  // namespace velmora
