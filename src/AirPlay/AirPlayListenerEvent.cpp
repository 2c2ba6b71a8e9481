/*
 * Builds listener events through named factories. Each starts from a default event and sets only
 * what its arguments supply, so other fields keep their defaults. Text, packets and payloads are
 * taken by value and moved in, so a caller can hand over a large payload by moving it.
 */
#include "AirPlay/AirPlayListenerEvent.h"

namespace velmora {

AirPlayListenerEvent AirPlayListenerEvent::ready(std::uint16_t port) {
  AirPlayListenerEvent e;
  e.kind = Kind::ready;
  e.port = port;
  return e;
}

AirPlayListenerEvent AirPlayListenerEvent::failed(std::string text) {
  AirPlayListenerEvent e;
  e.kind = Kind::failed;
  e.text = std::move(text);
  return e;
}

AirPlayListenerEvent AirPlayListenerEvent::clientState(std::string text) {
  AirPlayListenerEvent e;
  e.kind = Kind::clientState;
  e.text = std::move(text);
  return e;
}

AirPlayListenerEvent AirPlayListenerEvent::packetEvent(AirPlayMirrorPacket packet, Bytes payload) {
  AirPlayListenerEvent e;
  e.kind = Kind::packet;
  e.packet = std::move(packet);
  e.payload = std::move(payload);
  return e;
}

AirPlayListenerEvent AirPlayListenerEvent::timingExchange(std::int64_t requestBytes, std::int64_t responseBytes) {
  AirPlayListenerEvent e;
  e.kind = Kind::packet;
  e.requestBytes = requestBytes;
  e.responseBytes = responseBytes;
  return e;
}

AirPlayListenerEvent AirPlayListenerEvent::probeSent(std::string remote, std::int64_t bytes, std::int64_t count) {
  AirPlayListenerEvent e;
  e.kind = Kind::probeSent;
  e.text = std::move(remote);
  e.bytes = bytes;
  e.count = count;
  return e;
}

AirPlayListenerEvent AirPlayListenerEvent::probeResponse(std::string remote, std::int64_t bytes, std::int64_t count) {
  // Shares the field filling with probeSent, then replaces the kind; a field added there shows up
  // here too.
  AirPlayListenerEvent e = probeSent(std::move(remote), bytes, count);
  e.kind = Kind::probeResponse;
  return e;
}

// Sets nothing, so the struct's default values are the stopped event, and changing the default
// kind changes this result.
AirPlayListenerEvent AirPlayListenerEvent::stopped() { return AirPlayListenerEvent{}; }

}  // namespace velmora
