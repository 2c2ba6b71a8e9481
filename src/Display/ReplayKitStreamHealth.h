/*
 * Value types describing a broadcast stream: its health, the reason it went stale, the transport
 * and the control messages it sends. The health is a flat tagged struct, so `kind` decides which
 * of the other fields carry meaning, and the factories fill those fields and leave the rest at
 * their defaults. Control events are read from JSON into optionals.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "Shared/ReplayKitMediaProtocol.h"

namespace velmora {

// Why a broadcast stream counts as stale.
struct ReplayKitStaleReason {
  enum class Kind { senderReported, noFramesAfterConnect, frameTimeout, heartbeatWithoutVideo };
  Kind kind = Kind::frameTimeout;
  std::optional<std::string> senderText;  // senderReported
  // Compares the sender's text too, so two senderReported reasons with different texts are
  // unequal.
  bool operator==(const ReplayKitStaleReason&) const = default;
  std::string diagnosticDescription() const;
};

// The factories below fill this struct by position (kind, stale reason, age, text), so reordering
// the fields means changing them as well.
struct ReplayKitStreamHealth {
  enum class Kind { idle, listening, connecting, live, broadcastPaused, stale, broadcastEnded, disconnected, failed };
  Kind kind = Kind::idle;
  ReplayKitStaleReason staleReason;      // stale
  double lastFrameAge = 0;               // stale
  std::optional<std::string> reason;     // broadcastEnded (optional), disconnected, failed
  bool operator==(const ReplayKitStreamHealth& other) const;
  std::string diagnosticDescription() const;

  static ReplayKitStreamHealth idle() { return {}; }
  static ReplayKitStreamHealth stale(ReplayKitStaleReason why, double age) { return {Kind::stale, why, age, {}}; }
  static ReplayKitStreamHealth broadcastEnded(std::optional<std::string> why) {
    return {Kind::broadcastEnded, {}, 0, std::move(why)};
  }
  static ReplayKitStreamHealth disconnected(std::string why) { return {Kind::disconnected, {}, 0, std::move(why)}; }
  static ReplayKitStreamHealth failed(std::string why) { return {Kind::failed, {}, 0, std::move(why)}; }
  // For kinds without details. Passing stale here would give the default reason, frameTimeout,
  // with an age of 0.
  static ReplayKitStreamHealth of(Kind kind) { return {kind, {}, 0, {}}; }
};

enum class ReplayKitTransport { usb, wifi, cellular, other, unknown };
std::string toString(ReplayKitTransport transport);
std::optional<ReplayKitTransport> replayKitTransportFromRawValue(std::string_view raw);

// A control message of the phone's broadcast; only ever decoded.
struct ReplayKitControlEvent {
  std::string event;
  // Optional, so a missing number stays distinct from a sent 0.
  std::optional<std::int64_t> sequence;
  std::optional<std::int64_t> receivedVideoFrames;
  std::optional<std::int64_t> sentVideoFrames;
  std::optional<std::string> reason;
  std::optional<double> timestamp;
  // Kept as text, not as a ReplayKitTransport.
  std::optional<std::string> transport;
  std::optional<double> maxFramesPerSecond;
  std::optional<ReplayKitVideoOrientationSnapshot> videoOrientation;
  bool operator==(const ReplayKitControlEvent&) const = default;

  static std::optional<ReplayKitControlEvent> fromJSON(const nlohmann::json& json);
};

}  // namespace velmora
