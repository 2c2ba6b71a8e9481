#include "Agent/EasyAgentHTTPResponse.h"

#include <cmath>

#include "Agent/EasyAgentErrorResponse.h"
#include "Platform/Storage/JsonWriter.h"

namespace velmora {

namespace {

constexpr const char* jsonContentType = "application/json; charset=utf-8";

// The platform's encoder refuses numbers that are not finite; so do we,
// rather than writing them as null.
bool writable(const nlohmann::ordered_json& value) {
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (value.is_structured())
    for (const auto& item : value)
      if (!writable(item)) return false;
  return true;
}

}  // namespace

EasyAgentHTTPResponse EasyAgentHTTPResponse::jsonObject(int statusCode, const nlohmann::ordered_json& value) {
  std::string text = writable(value) ? JsonWriter::write(value, {.sortedKeys = true}) : "{}";
  return {statusCode, reasonPhraseFor(statusCode), {{"Content-Type", jsonContentType}}, bytesFromString(text)};
}

EasyAgentHTTPResponse EasyAgentHTTPResponse::error(int statusCode, const std::string& message) {
  return json(statusCode, EasyAgentErrorResponse{message});
}

EasyAgentHTTPResponse EasyAgentHTTPResponse::unauthorized() {
  EasyAgentHTTPResponse response = error(401, "Authentication required");
  response.headers["WWW-Authenticate"] = "Bearer";
  return response;
}

std::string EasyAgentHTTPResponse::reasonPhraseFor(int statusCode) {
  switch (statusCode) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

std::string EasyAgentHTTPResponse::head() const {
  std::map<std::string, std::string> all = headers;
  all["Content-Length"] = std::to_string(body.size());
  all["Connection"] = "close";
  std::string text = "HTTP/1.1 " + std::to_string(statusCode) + " " + reasonPhrase + "\r\n";
  for (const auto& [name, value] : all) text += name + ": " + value + "\r\n";
  text += "\r\n";
  return text;
}

Bytes EasyAgentHTTPResponse::serialized() const& {
  const std::string text = head();
  Bytes out;
  out.reserve(text.size() + body.size());
  out.insert(out.end(), text.begin(), text.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A fresh buffer of a frame's size per reply costs more than the copy
// itself: the allocator hands such blocks back to the system when they are
// freed, and every reply then faults its pages in again.
Bytes EasyAgentHTTPResponse::serialized() && {
  const std::string text = head();
  Bytes out = std::move(body);
  out.insert(out.begin(), text.begin(), text.end());
  return out;
}

}  // namespace velmora
