#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "Platform/Core/Bytes.h"

namespace velmora {

// One agent reply. Headers are kept sorted by name in byte order, which is
// the order `serialized()` writes them in.
struct EasyAgentHTTPResponse {
  int statusCode = 200;
  std::string reasonPhrase;
  std::map<std::string, std::string> headers;
  Bytes body;

  // Compact JSON with sorted keys at every level; "{}" when the value cannot
  // be written as JSON (a number that is not finite).
  template <typename Record>
  static EasyAgentHTTPResponse json(int statusCode, const Record& value) {
    return jsonObject(statusCode, value.toJSON());
  }
  static EasyAgentHTTPResponse jsonObject(int statusCode, const nlohmann::ordered_json& value);
  // A JSON reply with the one key `error`.
  static EasyAgentHTTPResponse error(int statusCode, const std::string& message);
  static EasyAgentHTTPResponse unauthorized();
  static std::string reasonPhraseFor(int statusCode);

  // Adds Content-Length and Connection: close.
  Bytes serialized() const&;
  // The same, written into the body's own storage: a frame's bytes are not
  // copied into a second buffer when the body has room for the head.
  Bytes serialized() &&;

  // Spare capacity that a large body keeps for its head, so that the
  // moving `serialized()` needs no second buffer.
  static constexpr std::size_t headRoom = 256;

 private:
  std::string head() const;
};

}  // namespace velmora
