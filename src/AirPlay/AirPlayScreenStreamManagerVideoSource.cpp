// The receiver session as a video source.
#include "AirPlay/AirPlayScreenStreamManager.h"
#include "AirPlay/AirPlayVideoSourceHealth.h"

namespace velmora {

// Presents the AirPlay receiver through the general video source interface. Starting, stopping and
// reading frames forward to the manager's own methods, and viewers attach through Qt signals tied
// to a context object. This mapping folds the receiver's finer states into fewer kinds, so pairing
// and settingUp both become starting, while the original description is kept as detail.
VideoSourceHealth videoSourceHealth(const AirPlayStreamHealth& health) {
  using Kind = VideoSourceHealth::Kind;
  using Receiver = AirPlayStreamHealth::Kind;
  auto common = [&health](Kind kind) { return VideoSourceHealth{kind, health.diagnosticDescription()}; };
  switch (health.kind) {
    case Receiver::idle: return common(Kind::idle);
    case Receiver::advertising:
    case Receiver::waitingForPhone: return common(Kind::waiting);
    case Receiver::pairing:
    case Receiver::settingUp: return common(Kind::starting);
    case Receiver::receivingVideo:
    case Receiver::videoIdle: return common(Kind::live);
    case Receiver::stale: return common(Kind::stale);
    case Receiver::disconnected: return common(Kind::disconnected);
    case Receiver::failed: return common(Kind::failed);
  }
  // Reached only by a value no case names. With no default label, the compiler can warn when a new
  // receiver kind is left unmapped.
  return common(Kind::idle);
}

void AirPlayScreenStreamManager::startVideo(const std::string&) { start(); }
void AirPlayScreenStreamManager::stopVideo(const std::string&) { stop(); }
std::optional<QImage> AirPlayScreenStreamManager::latestFrame() const { return currentFrame(); }
// Qt drops the connection when the context is destroyed, so the handler may use the context
// without disconnecting first.
QMetaObject::Connection AirPlayScreenStreamManager::connectFrames(const QObject* context, FrameHandler handler) {
  return QObject::connect(this, &AirPlayScreenStreamManager::framePublished, context, std::move(handler));
}
QMetaObject::Connection AirPlayScreenStreamManager::connectStateChanges(const QObject* context, ChangeHandler handler) {
  return QObject::connect(this, &AirPlayScreenStreamManager::stateChanged, context, std::move(handler));
}
// A source's change is one of its health, the only part of the state a source's watcher reads.
QMetaObject::Connection AirPlayScreenStreamManager::connectChanges(const QObject* context, ChangeHandler handler) {
  // Starts from the present health, so a state change that leaves health alone does not call the
  // handler. Each connection has its own copy, held by pointer because the lambda's captures are
  // const.
  auto seen = std::make_shared<AirPlayStreamHealth>(state_.streamHealth);
  return QObject::connect(this, &AirPlayScreenStreamManager::stateChanged, context,
                          [this, seen, handler = std::move(handler)] {
                            if (state_.streamHealth == *seen) return;
                            *seen = state_.streamHealth;
                            // Called after the new health is stored, so a state change made inside
                            // the handler is compared with the latest value and does not repeat
                            // the call.
                            handler();
                          });
}
VideoSourceHealth AirPlayScreenStreamManager::videoHealth() const { return videoSourceHealth(state_.streamHealth); }
std::optional<TimePoint> AirPlayScreenStreamManager::lastFrameAt() const { return lastFrameReceivedAt(); }
std::optional<VideoSourceOrientation> AirPlayScreenStreamManager::videoOrientation() const {
  // Orientation is derived from the frame itself, so there is none until a frame is held.
  if (!currentFrame()) return std::nullopt;
  return VideoSourceOrientation::ofFrame(*currentFrame());
}

}  // namespace velmora
