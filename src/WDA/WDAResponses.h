#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "WDA/AnyCodable.h"

namespace velmora {

// The reader's error for a reply that is not the record asked for.
struct JSONDecodingError {
  std::string description;
  bool operator==(const JSONDecodingError&) const = default;
};

// Parses a reply body as JSON. Nesting deeper than 512 levels is refused, as
// the platform's reader does, so that nothing built from the reply recurses
// deeply.
std::expected<nlohmann::json, JSONDecodingError> parseJSONBody(std::string_view body);

// The records of the automation server's replies; each payload sits under
// "value". Required members must be present with their type; optional ones
// may be absent or null; others are ignored.

struct WDAStatus {
  struct WDAIOSInfo {
    std::optional<std::string> ip;
  };
  struct WDAStatusValue {
    bool ready = false;
    std::optional<std::string> message;
    std::optional<WDAIOSInfo> ios;
  };
  WDAStatusValue value;

  static std::expected<WDAStatus, JSONDecodingError> fromJSON(const nlohmann::json& json);
  nlohmann::ordered_json toJSON() const;
};

struct WDASessionResponse {
  struct WDASessionValue {
    std::string sessionId;
  };
  WDASessionValue value;
  std::optional<std::string> topLevelSessionId;  // "sessionId" at the top level

  static std::expected<WDASessionResponse, JSONDecodingError> fromJSON(const nlohmann::json& json);
  nlohmann::ordered_json toJSON() const;
};

struct WDAGenericResponse {
  std::optional<AnyCodable> value;
  std::optional<std::string> sessionId;

  static std::expected<WDAGenericResponse, JSONDecodingError> fromJSON(const nlohmann::json& json);
  nlohmann::ordered_json toJSON() const;
};

struct WDAScreenshotResponse {
  std::string value;  // PNG in standard Base64

  static std::expected<WDAScreenshotResponse, JSONDecodingError> fromJSON(const nlohmann::json& json);
  nlohmann::ordered_json toJSON() const;
};

struct WDALockedResponse {
  bool value = false;

  static std::expected<WDALockedResponse, JSONDecodingError> fromJSON(const nlohmann::json& json);
  nlohmann::ordered_json toJSON() const;
};

struct WDAWindowSizeResponse {
  struct WDASize {
    double width = 0;
    double height = 0;
  };
  WDASize value;

  static std::expected<WDAWindowSizeResponse, JSONDecodingError> fromJSON(const nlohmann::json& json);
  nlohmann::ordered_json toJSON() const;
};

struct WDASourceResponse {
  std::string value;  // the page source, XML

  static std::expected<WDASourceResponse, JSONDecodingError> fromJSON(const nlohmann::json& json);
  nlohmann::ordered_json toJSON() const;
};

// Parses `body` and reads it as `Record`.
template <typename Record>
std::expected<Record, JSONDecodingError> decodeJSONBody(std::string_view body) {
  auto json = parseJSONBody(body);
  if (!json) return std::unexpected(json.error());
  return Record::fromJSON(*json);
}

}  // namespace velmora
