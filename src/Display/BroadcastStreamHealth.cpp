/*
 * Turns broadcast health and transport values into text for logs, compares health values, and
 * decodes the phone's control messages from JSON. A stale health value builds its text from that
 * of its stale reason. Transport names go both ways through one table, the switch in toString(),
 * so the two directions cannot drift apart. Decoding is strict: a control message either yields a
 * complete event or nothing.
 */
#include "Display/BroadcastStreamHealth.h"

#include <nlohmann/json.hpp>

#include "Utilities/LogFormat.h"

namespace velmora {

std::string BroadcastStaleReason::diagnosticDescription() const {
  switch (kind) {
    // The sender's text is optional, so a missing one prints as "senderReported(no reason)".
    case Kind::senderReported: return "senderReported(" + senderText.value_or("no reason") + ")";
    case Kind::noFramesAfterConnect: return "noFramesAfterConnect";
    case Kind::frameTimeout: return "frameTimeout";
    case Kind::heartbeatWithoutVideo: return "heartbeatWithoutVideo";
  }
  // Reached only by a value outside the enumeration. With no default label, a compiler can warn
  // when a new kind is added and not handled above.
  return {};
}

// Compares just the fields that belong to the kind, so leftovers in the others do not matter: two
// live values with ages 0 and 5 are equal. Two stale values with ages 3.0 and 3.1 differ, so a
// growing age counts as a change of health. A new kind that carries data needs its own case, or
// the default would ignore that data.
bool BroadcastStreamHealth::operator==(const BroadcastStreamHealth& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case Kind::stale: return staleReason == o.staleReason && lastFrameAge == o.lastFrameAge;
    case Kind::broadcastEnded:
    case Kind::disconnected:
    case Kind::failed: return reason == o.reason;
    default: return true;
  }
}

std::string BroadcastStreamHealth::diagnosticDescription() const {
  switch (kind) {
    case Kind::idle: return "idle";
    case Kind::listening: return "listening";
    case Kind::connecting: return "connecting";
    case Kind::live: return "live";
    case Kind::broadcastPaused: return "broadcastPaused";
    case Kind::stale:
      // The age is rounded to one decimal, so ages 3.01 and 3.04 both print as 3.0 although
      // operator== tells them apart.
      return "stale(reason=" + staleReason.diagnosticDescription() +
             ", lastFrameAge=" + formatLogMessage("%.1f", lastFrameAge) + ")";
    // A broadcast may end without a reason, printed as "none". The two kinds below print an empty
    // reason instead.
    case Kind::broadcastEnded: return "broadcastEnded(reason=" + reason.value_or("none") + ")";
    case Kind::disconnected: return "disconnected(reason=" + reason.value_or("") + ")";
    case Kind::failed: return "failed(reason=" + reason.value_or("") + ")";
  }
  return {};
}

std::string toString(BroadcastTransport t) {
  switch (t) {
    case BroadcastTransport::usb: return "usb";
    case BroadcastTransport::wifi: return "wifi";
    case BroadcastTransport::cellular: return "cellular";
    case BroadcastTransport::other: return "other";
    case BroadcastTransport::unknown: return "unknown";
  }
  return "unknown";
}

// Tries each transport and compares its toString() text, so the match is exact and case-sensitive:
// "wifi" gives wifi, "WiFi" gives nothing. The text "unknown" is a valid name and gives the
// unknown transport, not an empty result. A new transport must be added to this list as well as to
// the switch.
std::optional<BroadcastTransport> broadcastTransportFromRawValue(std::string_view raw) {
  for (auto t : {BroadcastTransport::usb, BroadcastTransport::wifi, BroadcastTransport::cellular,
                 BroadcastTransport::other, BroadcastTransport::unknown})
    if (toString(t) == raw) return t;
  return std::nullopt;
}

std::optional<BroadcastControlEvent> BroadcastControlEvent::fromJSON(const nlohmann::json& j) {
  // The event name is the one required field. The contains() test has to come first, because
  // operator[] on a const JSON object must not be used with a missing key.
  if (!j.is_object() || !j.contains("event") || !j["event"].is_string()) return std::nullopt;
  BroadcastControlEvent e;
  e.event = j["event"].get<std::string>();
  bool ok = true;
  // The three helpers share one rule: an absent or null field stays empty, and a field of the
  // wrong type clears ok, which nothing sets again. Here 5 is accepted, while 5.0 and "5" reject
  // the whole event.
  auto integer = [&](const char* key, std::optional<std::int64_t>& out) {
    if (!j.contains(key) || j[key].is_null()) return;
    if (!j[key].is_number_integer()) ok = false;
    else out = j[key].get<std::int64_t>();
  };
  // Accepts integers too, so a maxFramesPerSecond of 30 becomes 30.0.
  auto number = [&](const char* key, std::optional<double>& out) {
    if (!j.contains(key) || j[key].is_null()) return;
    if (!j[key].is_number()) ok = false;
    else out = j[key].get<double>();
  };
  auto text = [&](const char* key, std::optional<std::string>& out) {
    if (!j.contains(key) || j[key].is_null()) return;
    if (!j[key].is_string()) ok = false;
    else out = j[key].get<std::string>();
  };
  integer("sequence", e.sequence);
  integer("receivedVideoFrames", e.receivedVideoFrames);
  integer("sentVideoFrames", e.sentVideoFrames);
  text("reason", e.reason);
  number("timestamp", e.timestamp);
  // Kept as plain text and not checked against the known transports, so an unfamiliar name does
  // not reject the event.
  text("transport", e.transport);
  number("maxFramesPerSecond", e.maxFramesPerSecond);
  if (j.contains("videoOrientation") && !j["videoOrientation"].is_null()) {
    e.videoOrientation = BroadcastVideoOrientationSnapshot::fromJSON(j["videoOrientation"]);
    // An orientation that is present but cannot be decoded rejects the event, just as a wrongly
    // typed field does.
    if (!e.videoOrientation) ok = false;
  }
  if (!ok) return std::nullopt;
  return e;
}

}  // namespace velmora
