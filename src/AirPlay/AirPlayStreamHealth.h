#pragma once

#include <optional>
#include <string>

namespace velmora {

// How the AirPlay receiver session is doing, as Easy mode shows it.
struct AirPlayStreamHealth {
  enum class Kind {
    idle,
    advertising,
    waitingForPhone,
    pairing,
    settingUp,
    receivingVideo,
    videoIdle,
    stale,
    failed,
    disconnected,
  };
  Kind kind = Kind::idle;
  double lastFrameAge = 0;  // videoIdle, stale
  std::string reason;       // failed, disconnected

  static AirPlayStreamHealth idle() { return of(Kind::idle); }
  static AirPlayStreamHealth advertising() { return of(Kind::advertising); }
  static AirPlayStreamHealth waitingForPhone() { return of(Kind::waitingForPhone); }
  static AirPlayStreamHealth pairing() { return of(Kind::pairing); }
  static AirPlayStreamHealth settingUp() { return of(Kind::settingUp); }
  static AirPlayStreamHealth receivingVideo() { return of(Kind::receivingVideo); }
  static AirPlayStreamHealth videoIdle(double lastFrameAge) { return {Kind::videoIdle, lastFrameAge, {}}; }
  static AirPlayStreamHealth stale(double lastFrameAge) { return {Kind::stale, lastFrameAge, {}}; }
  static AirPlayStreamHealth failed(std::string reason) { return {Kind::failed, 0, std::move(reason)}; }
  static AirPlayStreamHealth disconnected(std::string reason) { return {Kind::disconnected, 0, std::move(reason)}; }

  // By case and associated value only.
  bool operator==(const AirPlayStreamHealth& other) const;

  std::string statusText() const;
  std::string diagnosticDescription() const;

  // Whether a phone that was mirroring has gone once the health moves from
  // `from` to `to` (by its teardown, a dropped connection or silence); none
  // when the move says nothing new about it.
  static std::optional<bool> mirroringStoppedAfter(Kind from, Kind to);

 private:
  static AirPlayStreamHealth of(Kind kind) { return {kind, 0, {}}; }
};

}  // namespace velmora
