#pragma once

#include <QMetaObject>
#include <QObject>
#include <optional>
#include <string>

#include "AirPlay/AirPlayReceiverState.h"
#include "Display/VideoSource.h"
#include "Platform/Queues/TimeSource.h"

namespace velmora {

// What the Easy page asks of its AirPlay receiver beyond the common source,
// so that its model runs over a stand-in in tests. Main thread only.
class EasyAirPlayStreamPort : public VideoSource {
 public:
  virtual void ensureAdvertising(const std::string& source) = 0;
  virtual void refreshAdvertisement(const std::string& source) = 0;
  virtual void refreshAdvertisedReceiverInfoPreferences(const std::string& source) = 0;
  // The receiver's published state, read live.
  virtual const AirPlayReceiverState& state() const = 0;
  // Each change of any member of `state()`.
  virtual QMetaObject::Connection connectStateChanges(const QObject* context, ChangeHandler handler) = 0;
  virtual std::optional<TimePoint> lastMirrorPacketReceivedAt() const = 0;
  // Drops the frame and sends an empty one to the source's frame viewers.
  virtual void clearCurrentFrame() = 0;
};

}  // namespace velmora
