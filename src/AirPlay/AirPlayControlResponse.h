#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Core/Bytes.h"

namespace velmora {

// One reply of the AirPlay control channel.
struct AirPlayControlResponse {
  static constexpr std::string_view defaultServer = "AirTunes/220.68";

  int statusCode = 200;
  std::string reasonPhrase = "OK";
  std::map<std::string, std::string> headers;
  Bytes body;

  bool operator==(const AirPlayControlResponse&) const = default;

  // The wire form. "Server" (unless present), "Content-Length" and, when
  // given, "CSeq" are set by exact name; headers are written sorted by name
  // ignoring case.
  Bytes serialized(std::string_view protocolVersion, std::optional<std::string_view> cseq) const;

  // The 101 reply that upgrades the control connection to a reverse channel.
  static AirPlayControlResponse switchingProtocols(std::map<std::string, std::string> headers);
};

}  // namespace velmora
