/*
 * Turns the automation server's JSON replies into typed records and writes those records back as
 * JSON. A reply body goes through parseJSONBody and then the wanted record's fromJSON, which first
 * checks that the top level is an object and then reads members through the small readers below.
 * Each reader returns a value or an error, and fromJSON hands back the first error it meets, so a
 * caller gets a whole record or none.
 */
#include "WDA/WDAResponses.h"

#include "Platform/Storage/JsonNesting.h"

namespace velmora {

namespace {

constexpr int kMaximumNesting = 512;

using Json = nlohmann::json;

// Serves null members too, since member() reports null and absent alike.
JSONDecodingError missing(std::string_view key) {
  return {"No value associated with key \"" + std::string(key) + "\"."};
}
JSONDecodingError mismatch(std::string_view key, std::string_view type) {
  return {"Expected to decode " + std::string(type) + " for key \"" + std::string(key) + "\"."};
}

// Hands back the caller's own value, not a copy, so the pointer lasts only as long as `json`.
// Without this test a reply of [1] would read as an empty WDAGenericResponse, because find() on a
// non-object gives end() and both its members are optional.
std::expected<const Json*, JSONDecodingError> object(const Json& json) {
  if (!json.is_object()) return std::unexpected(JSONDecodingError{"Expected to decode a dictionary."});
  return &json;
}

// The member, or none when absent or null.
const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// The type is tested before get(), which throws on a mismatch; here a wrong type becomes an error
// value instead.
std::expected<std::string, JSONDecodingError> requiredString(const Json& o, std::string_view key) {
  const Json* m = member(o, key);
  if (!m) return std::unexpected(missing(key));
  if (!m->is_string()) return std::unexpected(mismatch(key, "String"));
  return m->get<std::string>();
}

// The outer expected carries a type error, the inner optional an absence: null gives an empty
// optional, 5 gives an error.
std::expected<std::optional<std::string>, JSONDecodingError> optionalString(const Json& o, std::string_view key) {
  const Json* m = member(o, key);
  if (!m) return std::optional<std::string>{};
  if (!m->is_string()) return std::unexpected(mismatch(key, "String"));
  return std::optional<std::string>(m->get<std::string>());
}

std::expected<bool, JSONDecodingError> requiredBool(const Json& o, std::string_view key) {
  const Json* m = member(o, key);
  if (!m) return std::unexpected(missing(key));
  // Only true and false pass; 1 or "true" is a mismatch.
  if (!m->is_boolean()) return std::unexpected(mismatch(key, "Bool"));
  return m->get<bool>();
}

std::expected<double, JSONDecodingError> requiredDouble(const Json& o, std::string_view key) {
  const Json* m = member(o, key);
  if (!m) return std::unexpected(missing(key));
  // Integers pass as well, so 390 is read as 390.0.
  if (!m->is_number()) return std::unexpected(mismatch(key, "Double"));
  return m->get<double>();
}

// The result points into `o` and must not outlive it.
std::expected<const Json*, JSONDecodingError> requiredObject(const Json& o, std::string_view key) {
  const Json* m = member(o, key);
  if (!m) return std::unexpected(missing(key));
  if (!m->is_object()) return std::unexpected(mismatch(key, "Dictionary"));
  return m;
}

// Skips the key when there is no value. ordered_json keeps insertion order, so the order of the
// calls is the order in the output.
template <typename T>
void putOptional(nlohmann::ordered_json& out, const char* key, const std::optional<T>& value) {
  if (value) out[key] = *value;
}

}  // namespace

std::expected<nlohmann::json, JSONDecodingError> parseJSONBody(std::string_view body) {
  // Nesting is bounded before the parser builds anything.
  if (!jsonNestsWithin(body, kMaximumNesting))
    return std::unexpected(JSONDecodingError{"Too many nested arrays or dictionaries."});
  // The nullptr stands for no parser callback and false turns exceptions off, so malformed text,
  // an empty body included, comes back as a discarded value.
  Json json = Json::parse(body.begin(), body.end(), nullptr, false);
  if (json.is_discarded())
    return std::unexpected(JSONDecodingError{"The data couldn't be read because it isn't in the correct format."});
  return json;
}

// WDAStatus ---------------------------------------------------------------------

std::expected<WDAStatus, JSONDecodingError> WDAStatus::fromJSON(const Json& json) {
  auto top = object(json);
  if (!top) return std::unexpected(top.error());
  // The first star unwraps the expected, the second follows the pointer it holds.
  auto v = requiredObject(**top, "value");
  if (!v) return std::unexpected(v.error());
  WDAStatus status;
  auto ready = requiredBool(**v, "ready");
  if (!ready) return std::unexpected(ready.error());
  status.value.ready = *ready;
  auto message = optionalString(**v, "message");
  if (!message) return std::unexpected(message.error());
  status.value.message = *message;
  if (const Json* ios = member(**v, "ios")) {
    if (!ios->is_object()) return std::unexpected(mismatch("ios", "Dictionary"));
    auto ip = optionalString(*ios, "ip");
    if (!ip) return std::unexpected(ip.error());
    // An empty "ios" object still sets the field, with no ip, which keeps it apart from an absent
    // one.
    status.value.ios = WDAIOSInfo{*ip};
  }
  return status;
}

nlohmann::ordered_json WDAStatus::toJSON() const {
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["ready"] = value.ready;
  putOptional(v, "message", value.message);
  if (value.ios) {
    // Made an object explicitly, since a default value is null: an ios without an ip is written as
    // {} and not null.
    nlohmann::ordered_json ios = nlohmann::ordered_json::object();
    putOptional(ios, "ip", value.ios->ip);
    v["ios"] = ios;
  }
  return {{"value", v}};
}

// WDASessionResponse ------------------------------------------------------------

std::expected<WDASessionResponse, JSONDecodingError> WDASessionResponse::fromJSON(const Json& json) {
  auto top = object(json);
  if (!top) return std::unexpected(top.error());
  auto v = requiredObject(**top, "value");
  if (!v) return std::unexpected(v.error());
  auto id = requiredString(**v, "sessionId");
  if (!id) return std::unexpected(id.error());
  // The two ids are kept apart and not compared: {"value":{"sessionId":"A"},"sessionId":"B"} gives
  // A in value and B in topLevelSessionId.
  auto topLevel = optionalString(**top, "sessionId");
  if (!topLevel) return std::unexpected(topLevel.error());
  return WDASessionResponse{{*id}, *topLevel};
}

nlohmann::ordered_json WDASessionResponse::toJSON() const {
  nlohmann::ordered_json out = {{"value", {{"sessionId", value.sessionId}}}};
  putOptional(out, "sessionId", topLevelSessionId);
  return out;
}

// WDAGenericResponse ------------------------------------------------------------

std::expected<WDAGenericResponse, JSONDecodingError> WDAGenericResponse::fromJSON(const Json& json) {
  auto top = object(json);
  if (!top) return std::unexpected(top.error());
  WDAGenericResponse response;
  // Any JSON type is taken. A null counts as absent, so {"value":null} is read as unset and
  // written back as {}.
  if (const Json* v = member(**top, "value")) response.value = AnyCodable::fromJSON(*v);
  auto id = optionalString(**top, "sessionId");
  if (!id) return std::unexpected(id.error());
  response.sessionId = *id;
  return response;
}

nlohmann::ordered_json WDAGenericResponse::toJSON() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (value) out["value"] = value->toJSON();
  putOptional(out, "sessionId", sessionId);
  return out;
}

// Single-value records ----------------------------------------------------------

std::expected<WDAScreenshotResponse, JSONDecodingError> WDAScreenshotResponse::fromJSON(const Json& json) {
  auto top = object(json);
  if (!top) return std::unexpected(top.error());
  auto v = requiredString(**top, "value");
  if (!v) return std::unexpected(v.error());
  // Moved out of the local result, which spares a copy of a possibly large string. The text is not
  // decoded here.
  return WDAScreenshotResponse{std::move(*v)};
}

nlohmann::ordered_json WDAScreenshotResponse::toJSON() const { return {{"value", value}}; }

std::expected<WDALockedResponse, JSONDecodingError> WDALockedResponse::fromJSON(const Json& json) {
  auto top = object(json);
  if (!top) return std::unexpected(top.error());
  auto v = requiredBool(**top, "value");
  if (!v) return std::unexpected(v.error());
  return WDALockedResponse{*v};
}

nlohmann::ordered_json WDALockedResponse::toJSON() const { return {{"value", value}}; }

std::expected<WDAWindowSizeResponse, JSONDecodingError> WDAWindowSizeResponse::fromJSON(const Json& json) {
  auto top = object(json);
  if (!top) return std::unexpected(top.error());
  auto v = requiredObject(**top, "value");
  if (!v) return std::unexpected(v.error());
  auto width = requiredDouble(**v, "width");
  if (!width) return std::unexpected(width.error());
  auto height = requiredDouble(**v, "height");
  if (!height) return std::unexpected(height.error());
  return WDAWindowSizeResponse{{*width, *height}};
}

nlohmann::ordered_json WDAWindowSizeResponse::toJSON() const {
  // Both members are doubles, so a width read as 390 is written as 390.0.
  return {{"value", {{"width", value.width}, {"height", value.height}}}};
}

std::expected<WDASourceResponse, JSONDecodingError> WDASourceResponse::fromJSON(const Json& json) {
  auto top = object(json);
  if (!top) return std::unexpected(top.error());
  auto v = requiredString(**top, "value");
  if (!v) return std::unexpected(v.error());
  return WDASourceResponse{std::move(*v)};
}

nlohmann::ordered_json WDASourceResponse::toJSON() const { return {{"value", value}}; }

}  // namespace velmora
