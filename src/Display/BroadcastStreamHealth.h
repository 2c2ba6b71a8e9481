/*
 * Defines the values that describe a broadcast's condition: its health with the data each state
 * carries, the reason for staleness, the transport, and the decoded control message. They are
 * plain value types that can be copied and compared. The named makers build a health value with
 * the fields its kind uses and leave the rest at their defaults, which keeps unrelated data out of
 * logs and comparisons.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "Shared/MirrorMediaProtocol.h"

namespace velmora {

// Why a broadcast stream counts as stale.
struct BroadcastStaleReason {
  enum class Kind { senderReported, noFramesAfterConnect, frameTimeout, heartbeatWithoutVideo };
  Kind kind = Kind::frameTimeout;
  std::optional<std::string> senderText;  // senderReported
  // Compares both fields whatever the kind is, so senderText should stay empty unless the kind is
  // senderReported.
  bool operator==(const BroadcastStaleReason&) const = default;
  std::string diagnosticDescription() const;
};

struct BroadcastStreamHealth {
  enum class Kind { idle, listening, connecting, live, broadcastPaused, stale, broadcastEnded, disconnected, failed };
  // The kind decides which of the fields below mean anything; the others keep their defaults.
  Kind kind = Kind::idle;
  BroadcastStaleReason staleReason;      // stale
  double lastFrameAge = 0;               // stale
  std::optional<std::string> reason;     // broadcastEnded (optional), disconnected, failed
  bool operator==(const BroadcastStreamHealth& other) const;
  std::string diagnosticDescription() const;

  static BroadcastStreamHealth idle() { return {}; }
  // These makers fill the struct by position: kind, stale reason, age, reason. Reordering the
  // fields above would change what each of them sets.
  static BroadcastStreamHealth stale(BroadcastStaleReason why, double age) { return {Kind::stale, why, age, {}}; }
  static BroadcastStreamHealth broadcastEnded(std::optional<std::string> why) {
    return {Kind::broadcastEnded, {}, 0, std::move(why)};
  }
  static BroadcastStreamHealth disconnected(std::string why) { return {Kind::disconnected, {}, 0, std::move(why)}; }
  static BroadcastStreamHealth failed(std::string why) { return {Kind::failed, {}, 0, std::move(why)}; }
  // Meant for kinds without data. Passing Kind::stale would yield a frameTimeout reason with age
  // 0, so use stale() for that one.
  static BroadcastStreamHealth of(Kind kind) { return {kind, {}, 0, {}}; }
};

enum class BroadcastTransport { usb, wifi, cellular, other, unknown };
std::string toString(BroadcastTransport transport);
// Empty for a name that matches no transport, which differs from the transport called unknown.
std::optional<BroadcastTransport> broadcastTransportFromRawValue(std::string_view raw);

// A control message of the phone's broadcast; only ever decoded.
struct BroadcastControlEvent {
  std::string event;
  // An empty optional means that the message left the field out or sent null; a count of 0 was
  // really sent.
  std::optional<std::int64_t> sequence;
  std::optional<std::int64_t> receivedVideoFrames;
  std::optional<std::int64_t> sentVideoFrames;
  std::optional<std::string> reason;
  std::optional<double> timestamp;
  // Raw text from the message; broadcastTransportFromRawValue() turns it into the enumeration.
  std::optional<std::string> transport;
  std::optional<double> maxFramesPerSecond;
  std::optional<BroadcastVideoOrientationSnapshot> videoOrientation;
  bool operator==(const BroadcastControlEvent&) const = default;

  static std::optional<BroadcastControlEvent> fromJSON(const nlohmann::json& json);
};

}  // namespace velmora
