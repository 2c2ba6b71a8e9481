/*
 * Builds the bytes of one reply: status line, sorted headers, blank line, body. The headers are
 * completed in a local copy, so one response can be serialized repeatedly with different CSeq
 * values. The upgrade reply is an ordinary response with its headers filled in.
 */
#include "AirPlay/AirPlayControlResponse.h"

#include <algorithm>
#include <vector>

#include "AirPlay/AirPlayHeaderNames.h"

namespace velmora {

Bytes AirPlayControlResponse::serialized(std::string_view protocolVersion, std::optional<std::string_view> cseq) const {
  std::map<std::string, std::string> lines = headers;
  lines.try_emplace("Server", defaultServer);
  // Overwrites a value set by the caller, so the length matches the body that is appended below.
  lines["Content-Length"] = std::to_string(body.size());
  if (cseq) lines["CSeq"] = std::string(*cseq);

  std::vector<std::pair<std::string, const std::pair<const std::string, std::string>*>> sorted;
  sorted.reserve(lines.size());
  for (const auto& entry : lines) sorted.emplace_back(lowercasedHeaderName(entry.first), &entry);
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string head(protocolVersion);
  head += " " + std::to_string(statusCode) + " " + reasonPhrase + "\r\n";
  for (const auto& [lowered, entry] : sorted) head += entry->first + ": " + entry->second + "\r\n";
  head += "\r\n";

  Bytes out = bytesFromString(head);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

AirPlayControlResponse AirPlayControlResponse::switchingProtocols(std::map<std::string, std::string> headers) {
  // try_emplace keeps a Connection or Upgrade value the caller has already chosen.
  headers.try_emplace("Connection", "Upgrade");
  headers.try_emplace("Upgrade", "PTTH/1.0");
  return {101, "Switching Protocols", std::move(headers), {}};
}

}  // namespace velmora
