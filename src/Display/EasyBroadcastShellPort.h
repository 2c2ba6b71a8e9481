#pragma once

#include <chrono>
#include <optional>

#include "Display/BroadcastStreamHealth.h"
#include "Display/VideoSource.h"

namespace velmora {

// What the Easy page asks of the older phone-broadcast receiver shell beyond
// the common source, so that its model runs over a stand-in in tests. Main
// thread only; `connectChanges` follows every change of what it reports.
class EasyBroadcastShellPort : public VideoSource {
 public:
  using Date = std::chrono::system_clock::time_point;
  virtual const BroadcastStreamHealth& streamHealth() const = 0;
  virtual bool isListening() const = 0;
  virtual bool isClientConnected() const = 0;
  virtual std::optional<double> frameAgeSeconds() const = 0;
  // When its last frame arrived: never, for a shell that never receives.
  virtual std::optional<Date> lastFrameReceivedAt() const { return std::nullopt; }
  virtual const std::optional<BroadcastControlEvent>& lastBroadcastEvent() const = 0;
  virtual const std::optional<BroadcastVideoOrientationSnapshot>& lastVideoOrientation() const = 0;
  // Drops the frame and sends an empty one to the source's frame viewers.
  virtual void clearCurrentFrame() = 0;
};

}  // namespace velmora
