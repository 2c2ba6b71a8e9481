/*
 * Compares, describes and interprets the states of a receiver session. Each state carries at most
 * one detail, a frame age or a reason, and the comparison and the diagnostic text look at that
 * detail only where it applies. The transition rule works on two kinds alone and needs no
 * instance.
 */
#include "AirPlay/AirPlayStreamHealth.h"

#include "Utilities/LogFormat.h"

namespace velmora {

bool AirPlayStreamHealth::operator==(const AirPlayStreamHealth& other) const {
  if (kind != other.kind) return false;
  switch (kind) {
    case Kind::videoIdle:
    // Ages are compared exactly, so the same state with a newer age counts as a different health.
    case Kind::stale: return lastFrameAge == other.lastFrameAge;
    case Kind::failed:
    case Kind::disconnected: return reason == other.reason;
    default: return true;
  }
}

std::string AirPlayStreamHealth::statusText() const {
  switch (kind) {
    case Kind::idle: return "AirPlay: Idle";
    case Kind::advertising: return "AirPlay: Advertising";
    case Kind::waitingForPhone: return "AirPlay: Waiting for iPhone";
    case Kind::pairing: return "AirPlay: Pairing";
    case Kind::settingUp: return "AirPlay: Setting up video";
    case Kind::receivingVideo: return "AirPlay: Receiving video";
    // Shares its text with the idle state; only diagnosticDescription tells the two apart.
    case Kind::videoIdle: return "AirPlay: Idle";
    case Kind::stale: return "AirPlay: Stale";
    case Kind::failed: return "AirPlay: Failed";
    case Kind::disconnected: return "AirPlay: Disconnected";
  }
  return {};
}

std::string AirPlayStreamHealth::diagnosticDescription() const {
  switch (kind) {
    case Kind::idle: return "idle";
    case Kind::advertising: return "advertising";
    case Kind::waitingForPhone: return "waitingForPhone";
    case Kind::pairing: return "pairing";
    case Kind::settingUp: return "settingUp";
    case Kind::receivingVideo: return "receivingVideo";
    case Kind::videoIdle: return formatLogMessage("videoIdle(lastFrameAge=%.1f)", lastFrameAge);
    case Kind::stale: return formatLogMessage("stale(lastFrameAge=%.1f)", lastFrameAge);
    case Kind::failed: return "failed(reason=" + reason + ")";
    case Kind::disconnected: return "disconnected(reason=" + reason + ")";
  }
  return {};
}

// Gives three answers: true for a phone that has gone, false for one that is active or a session
// that failed, and none to leave the caller's earlier answer standing.
std::optional<bool> AirPlayStreamHealth::mirroringStoppedAfter(Kind from, Kind to) {
  switch (to) {
    case Kind::stale:
    case Kind::waitingForPhone:
    case Kind::disconnected:
    case Kind::advertising:
    case Kind::idle:
      // Only a session that had video can lose it, so pairing to idle gives none while
      // receivingVideo to idle gives true.
      if (from == Kind::receivingVideo || from == Kind::videoIdle) return true;
      return std::nullopt;
    case Kind::pairing:
    case Kind::settingUp:
    case Kind::receivingVideo:
    case Kind::failed: return false;
    // A pause in the frames is not yet an end; a later move from here to stale or idle reports
    // that.
    case Kind::videoIdle: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace velmora
