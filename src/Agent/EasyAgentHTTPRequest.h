#pragma once

#include <cstddef>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Agent/EasyAgentEndpointError.h"
#include "Platform/Core/Bytes.h"

namespace velmora {

// One agent request, read from the bytes a connection has buffered so far.
struct EasyAgentHTTPRequest {
  static constexpr std::size_t maximumHeaderBytes = 32768;

  std::string method;  // upper-cased
  std::string path;    // as sent, query included
  std::map<std::string, std::string> headers;  // lower-cased names, trimmed values; the last duplicate wins
  Bytes body;

  std::string pathWithoutQuery() const;

  // Whether the buffer holds a whole head (up to the blank line), complete
  // request or not.
  static bool hasCompleteHead(ByteSpan buffer);

  // The request, or nothing while it is incomplete. Stateless: the caller
  // passes the whole buffer again after every chunk; bytes after the body
  // are ignored. A declared body that would end beyond `maximumTotalBytes`
  // (or beyond what a size can hold) can never complete and is refused at
  // once with 413.
  static std::expected<std::optional<EasyAgentHTTPRequest>, EasyAgentEndpointError> parse(
      ByteSpan buffer, std::size_t maximumTotalBytes = std::numeric_limits<std::size_t>::max());
};

// Trims white space and line breaks (the Unicode white-space set) from both ends.
std::string_view trimmedWhitespace(std::string_view text);
// Splits at runs of Unicode white space, dropping empty pieces.
std::vector<std::string_view> splitAtWhitespace(std::string_view text);

}  // namespace velmora
