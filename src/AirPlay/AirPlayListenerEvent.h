#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "AirPlay/AirPlayMirrorPacket.h"
#include "Platform/Core/Bytes.h"

namespace velmora {

// What one of the session's media listeners (the mirror-data and the timing
// server) reports on its queue: its port once listening, a failure, a change
// of its client, its traffic, and its stop.
struct AirPlayListenerEvent {
  enum class Kind { ready, failed, clientState, packet, probeSent, probeResponse, stopped };
  Kind kind = Kind::stopped;
  std::uint16_t port = 0;  // ready
  std::string text;        // failed, clientState; the remote of probeSent and probeResponse
  // A mirror packet and its payload.
  std::optional<AirPlayMirrorPacket> packet;
  Bytes payload;
  // A timing exchange: the request and the reply.
  std::int64_t requestBytes = 0;
  std::int64_t responseBytes = 0;
  // A timing probe or its response.
  std::int64_t bytes = 0;
  std::int64_t count = 0;

  static AirPlayListenerEvent ready(std::uint16_t port);
  static AirPlayListenerEvent failed(std::string text);
  static AirPlayListenerEvent clientState(std::string text);
  static AirPlayListenerEvent packetEvent(AirPlayMirrorPacket packet, Bytes payload);
  static AirPlayListenerEvent timingExchange(std::int64_t requestBytes, std::int64_t responseBytes);
  static AirPlayListenerEvent probeSent(std::string remote, std::int64_t bytes, std::int64_t count);
  static AirPlayListenerEvent probeResponse(std::string remote, std::int64_t bytes, std::int64_t count);
  static AirPlayListenerEvent stopped();
};

// The set-ups waiting for a listener to report ready or failed: each is
// answered once, by whichever report comes first; a stop drops them unanswered.
template <typename Value>
class AirPlayListenerWaiters {
 public:
  using Completion = std::function<void(std::expected<Value, std::string>)>;

  void add(Completion completion) { waiting_.push_back(std::move(completion)); }
  // Those waiting now; a set-up that one of them starts waits for the next report.
  void answer(const std::expected<Value, std::string>& result) {
    for (auto& completion : std::exchange(waiting_, {})) completion(result);
  }
  void clear() { waiting_.clear(); }

 private:
  std::vector<Completion> waiting_;
};

}  // namespace velmora
