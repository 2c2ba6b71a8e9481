#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Core/Bytes.h"
#include "Platform/Storage/PlistValue.h"

namespace velmora {

// One request of the AirPlay control channel (RTSP/HTTP-style text framing),
// cut from the front of the connection's receive buffer.
struct AirPlayControlRequest {
  static constexpr std::int64_t maximumContentLength = 1048576;

  struct ParseError {
    enum class Kind { malformedStartLine, malformedHeader, invalidContentLength, contentLengthExceedsLimit };
    Kind kind = Kind::malformedStartLine;
    std::string text;
    std::int64_t maximum = 0;  // contentLengthExceedsLimit only

    static ParseError malformedStartLine(std::string text) { return {Kind::malformedStartLine, std::move(text)}; }
    static ParseError malformedHeader(std::string text) { return {Kind::malformedHeader, std::move(text)}; }
    static ParseError invalidContentLength(std::string text) { return {Kind::invalidContentLength, std::move(text)}; }
    static ParseError contentLengthExceedsLimit(std::string text, std::int64_t maximum) {
      return {Kind::contentLengthExceedsLimit, std::move(text), maximum};
    }
    bool operator==(const ParseError&) const = default;
  };

  struct Parsed;
  struct Head;

  std::string method;
  std::string path;
  std::string protocolVersion;
  std::map<std::string, std::string> headers;
  Bytes body;

  // The parsed-body cache plays no part in equality.
  bool operator==(const AirPlayControlRequest& other) const;

  // No value while the buffer does not yet hold a whole request; an error as
  // soon as a complete header block is malformed. Consumes nothing itself.
  static std::expected<std::optional<Parsed>, ParseError> parse(ByteSpan buffer);
  // The header block alone, read once it is whole: the request without its
  // body and the length the whole request takes. The search for the end of
  // the block starts near `scannedBytes`, the length already searched.
  static std::expected<std::optional<Head>, ParseError> parseHead(ByteSpan buffer, std::size_t scannedBytes = 0);

  // Looks the name up ignoring case.
  std::optional<std::string> headerValue(std::string_view name) const;

  std::string routePath() const;
  std::string routePathWithoutQuery() const;
  std::optional<std::string> routeQuery() const;

  // The headers as one log text, sorted by name, with secret values hidden.
  std::string sanitizedHeadersForLog() const;

  // The body as a property list, read through AirPlayPeerPlist once however
  // many handlers ask; the text says why it is not one. Set the body before
  // the first call.
  const std::expected<PlistValue, std::string>& bodyPlist() const;

 private:
  mutable std::shared_ptr<const std::expected<PlistValue, std::string>> parsedBody_;
};

struct AirPlayControlRequest::Parsed {
  AirPlayControlRequest request;
  std::size_t consumedBytes = 0;  // header block, terminator and body
  bool operator==(const Parsed&) const = default;
};

struct AirPlayControlRequest::Head {
  AirPlayControlRequest request;  // no body yet
  std::size_t bodyStart = 0;
  std::size_t consumedBytes = 0;  // header block, terminator and body
};

// The case name with its payload, for logs and traces:
// malformedStartLine("missing start line"), contentLengthExceedsLimit("9", maximum: 8).
std::string toString(const AirPlayControlRequest::ParseError& error);

}  // namespace velmora
