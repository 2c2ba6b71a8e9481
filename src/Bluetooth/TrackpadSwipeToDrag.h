#pragma once

#include <QPointF>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "Bluetooth/HIDInputContext.h"
#include "Bluetooth/HIDScrollGesture.h"
#include "Bluetooth/PointerInputMapping.h"
#include "Platform/Desktop/DesktopInputEvent.h"
#include "Platform/Queues/TimeSource.h"

namespace velmora {

class HIDPointerOperations;
class MousePassthroughState;

// Trackpad swipe-to-drag: a horizontal two-finger swipe over the picture
// becomes a one-finger drag on the phone, live or sent whole at the end.
// Owns the gesture's phase and its accumulated motion; the pointer reports
// go through the pointer operations.
class TrackpadSwipeToDrag final : public HIDScrollGesture {
 public:
  enum class Phase { idle, evaluating, delayedReady, dragging };
  static const char* phaseName(Phase phase);
  // Without scroll phases (X servers send none) a touchpad scroll after this
  // long a pause begins a gesture, and this long a pause ends it.
  static constexpr double quietGap = 0.150;
  using Mapping = PointerInputMapping;
  using OptionalMapping = std::optional<Mapping>;
  using Details = std::map<std::string, std::string>;

  // passthrough: whether mouse passthrough is on, which a gesture needs.
  TrackpadSwipeToDrag(const HIDInputContext& input, HIDPointerOperations& pointer,
                      const MousePassthroughState& passthrough)
      : in_(input), pointer_(pointer), passthrough_(passthrough) {}
  // "began|changed", as the log lines write an event's phase bits.
  static std::string trackpadEventPhaseDescription(std::uint32_t phase);

  void setTrackpadSwipeToDragEnabled(bool enabled, const std::string& reason);
  void setTrackpadSwipeToDragMode(const std::string& mode, const std::string& reason);
  // true when the scroll event was consumed
  bool handleScroll(const DesktopInputEvent& event) override;
  void logGestureMode() const override;
  void resetTrackpadSwipeDragState(const std::string& reason);
  bool isTrackpadSwipeGestureActive() const;
  void finishTrackpadSwipeDrag(const DesktopInputEvent* event, const OptionalMapping& mapping,
                               const std::string& reason, bool cancelled);

  bool enabled() const { return trackpadSwipeToDragEnabled_; }
  const std::string& mode() const { return trackpadSwipeToDragMode_; }
  Phase phase() const { return trackpadSwipeDragPhase_; }
  bool syntheticButtonDown() const { return trackpadSwipeDragSyntheticButtonDown_; }
  int gestureID() const { return trackpadSwipeDragGestureID_; }

 private:
  const char* trackpadSwipeGuard(const DesktopInputEvent& event, OptionalMapping& mapping) const;
  std::optional<bool> endTrackpadSwipeIfPhaseSays(const DesktopInputEvent& event, const OptionalMapping& mapping);
  bool advanceTrackpadSwipe(const DesktopInputEvent& event, const Mapping& mapping);
  enum class TrackpadSwipeDragDirection { left, right };
  struct TrackpadSwipeAnchors {
    QPointF start, end, neutral;
  };

  void startTrackpadSwipeEvaluation(const DesktopInputEvent& event, const Mapping& mapping, const std::string& reason);
  void commitTrackpadSwipeDrag(const DesktopInputEvent& event, const Mapping& mapping);
  void moveTrackpadSwipeDrag(const DesktopInputEvent& event, const Mapping& mapping);
  void markDelayedTrackpadSwipeReady(const DesktopInputEvent& event, const Mapping& mapping);
  void finishDelayedTrackpadSwipeDrag(const DesktopInputEvent* event, const OptionalMapping& mapping,
                                      const std::string& reason, bool cancelled);
  void playDelayedTrackpadSwipeDrag(const DesktopInputEvent* event, const OptionalMapping& mapping, bool right,
                                    const std::string& accumulated);
  void rejectTrackpadSwipeToDrag(const DesktopInputEvent& event, const std::string& reason, bool fallbackWheel,
                                 const OptionalMapping& mapping, const Details& details);
  TrackpadSwipeAnchors trackpadSwipeAnchorPoints(TrackpadSwipeDragDirection direction);
  std::optional<QPointF> trackpadSwipeTargetPoint() const;
  QPointF trackpadSwipeNeutralPoint();
  Details trackpadSwipeTargetDetails(QPointF target);
  void moveTrackpadSwipePointerToNeutral(const std::string& reason);
  void recordTrackpadSwipeDiagnostic(const std::string& event, const std::string& reason,
                                     const DesktopInputEvent* sourceEvent, const OptionalMapping& mapping,
                                     const Details& details, const std::string& severity);
  void scheduleTrackpadSwipeQuietGapEnd();

  const HIDInputContext in_;
  HIDPointerOperations& pointer_;
  const MousePassthroughState& passthrough_;
  bool trackpadSwipeToDragEnabled_ = false;
  std::string trackpadSwipeToDragMode_ = "live";
  Phase trackpadSwipeDragPhase_ = Phase::idle;
  std::optional<QPointF> trackpadSwipeDragStartPhonePoint_, trackpadSwipeDragLatestPhonePoint_;
  double trackpadSwipeDragAccumulatedHorizontalDelta_ = 0, trackpadSwipeDragAccumulatedVerticalDelta_ = 0;
  int trackpadSwipeDragEventCount_ = 0, trackpadSwipeDragMoveCount_ = 0, trackpadSwipeDragGestureID_ = 0;
  bool trackpadSwipeDragSyntheticButtonDown_ = false;
  WorkItemHandle trackpadSwipeQuietGapItem_;  // ends a gesture made of phase-less events
};

}  // namespace velmora
