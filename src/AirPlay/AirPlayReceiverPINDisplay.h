#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "AirPlay/AirPlayPairingSession.h"
#include "Platform/Queues/DispatchQueue.h"
#include "Platform/Queues/TimeSource.h"

namespace velmora {

// The pairing PIN shown to the user: a PIN stays at least
// minimumVisibleSeconds, a clear asked for sooner waits for the rest of that
// time, and a clear waiting for an older PIN never hides a newer one. Main
// thread only; every time comes from the injected clock.
class AirPlayReceiverPINDisplay {
 public:
  static constexpr double minimumVisibleSeconds = 5;

  // The receiver the display shows through; every call on the main thread.
  // It owns the display and outlives it.
  class Session {
   public:
    virtual ~Session() = default;
    // The shown PIN changed.
    virtual void pinChanged() = 0;
    virtual void showStatus(const std::string& text) = 0;
    // Calls applyDeferredClear(generation, trigger) on the main thread after
    // `delay`, or never once the receiver is gone.
    virtual WorkItemHandle clearPINAfter(Duration delay, std::int64_t generation, const std::string& trigger) = 0;
  };

  AirPlayReceiverPINDisplay(std::shared_ptr<TimeSource> time, Session& session);
  AirPlayReceiverPINDisplay(const AirPlayReceiverPINDisplay&) = delete;
  AirPlayReceiverPINDisplay& operator=(const AirPlayReceiverPINDisplay&) = delete;

  void show(const std::string& pin, const std::string& trigger);
  // `force` takes the PIN away at once, however short its time.
  void clear(const std::string& trigger, bool force);
  // What a pairing step shows: its PIN, the PIN's removal and the status
  // of a step that moved the pairing on.
  void showPairingStep(const AirPlayPairingSession::Result& result, const std::string& trigger);
  // A clear that waited for the PIN's minimum time; a newer PIN since keeps its place.
  void applyDeferredClear(std::int64_t generation, const std::string& trigger);

  const std::optional<std::string>& pin() const { return pin_; }

 private:
  void setPIN(std::optional<std::string> pin);
  void cancelScheduledClear();

  std::shared_ptr<TimeSource> time_;
  Session& session_;
  std::optional<std::string> pin_;
  std::int64_t generation_ = 0;
  std::optional<TimePoint> visibleUntil_;
  WorkItemHandle clearWorkItem_;
};

}  // namespace velmora
