#pragma once

#include <QPointF>
#include <cstdint>
#include <optional>
#include <string>

#include "Bluetooth/DesktopMouseState.h"
#include "Bluetooth/HIDInputContext.h"
#include "Bluetooth/HIDScrollGesture.h"
#include "Bluetooth/PointerInputMapping.h"
#include "Platform/Desktop/DesktopInputEvent.h"
#include "Platform/Queues/DispatchQueue.h"

namespace velmora {

class HIDPointerReportWriter;
class PointerTransportMode;
class RelativePointerMotion;
class UserDefaults;

// The pointer operations: moves, presses and scrolling under absolute or
// relative transport, the armed absolute tap, and drags. Owns the button and
// gesture state of the phone's pointer (what is down there, the armed tap and
// its sequence, the drag in progress); the mouse dispatcher reads it and hands
// over each press it turns into a tap or a drag. The stage after the
// dispatcher: relative motion, the transport mode, the scroll gesture and the
// writer are reached from here alone.
class HIDPointerOperations {
 public:
  // Points are phone points, origin top-left.
  enum class PointerMoveOrigin { predicted, authoritativeActual };
  static const char* pointerMoveOriginName(PointerMoveOrigin origin);
  static constexpr double absoluteTapDownDelay = 0.012;
  static constexpr double absoluteTapMinimumHold = 0.045;

  // What the pointer operations drive and read.
  struct Parts {
    PointerTransportMode& transportMode;
    HIDPointerReportWriter& pointerReports;
    RelativePointerMotion& relativeMotion;
    HIDScrollGesture& scrollGesture;
    UserDefaults& defaults;
    const DesktopMouseState& mouse;  // whether the desktop's left button is down, which a drag needs
  };

  HIDPointerOperations(const HIDInputContext& input, const Parts& parts)
      : in_(input),
        transportMode_(parts.transportMode),
        pointerReports_(parts.pointerReports),
        relativeMotion_(parts.relativeMotion),
        scrollGesture_(parts.scrollGesture),
        defaults_(parts.defaults),
        mouse_(parts.mouse) {}

  void beginPointerInteraction(QPointF point);
  void dragPointer(QPointF point);
  void endPointerInteraction(QPointF point, bool click);
  void scrollPointer(double deltaY);
  void movePointer(QPointF point, const std::string& reason, std::uint8_t buttons, PointerMoveOrigin origin);
  void sendPointerButtonReport(std::uint8_t buttons, const std::optional<PointerInputMapping>& mapping,
                               const std::string& reason);
  void positionPointerForDeterministicTapIfNeeded(const PointerInputMapping& mapping, const std::string& trigger);
  void realignPointerToCurrentMouseLocationIfNeeded(const PointerInputMapping& mapping, const std::string& trigger);
  void armAbsoluteTapDown(const std::optional<PointerInputMapping>& mapping, QPointF fallbackPoint,
                          const std::string& reason);
  void finishArmedAbsoluteTap(const std::optional<PointerInputMapping>& mapping, QPointF fallbackPoint,
                              const std::string& reason);
  void startDragGestureIfNeeded(const std::optional<PointerInputMapping>& mapping, const std::string& trigger);
  void beginAbsoluteLeftDragIfNeeded(const PointerInputMapping& mapping, const std::string& trigger);
  // true when the final point was sent
  bool sendFinalDragPositionIfNeeded(const std::optional<PointerInputMapping>& mapping, const std::string& trigger);
  void finishDragGestureIfNeeded(const std::string& trigger, const std::optional<PointerInputMapping>& mapping);
  // Cancels an armed tap's press before it is sent and forgets when a press
  // went out.
  void forgetPendingAbsoluteTapDown();
  // Forgets what is down, the armed tap and the drag without writing.
  void clearGestureState();

  // What the mouse dispatcher decides reaches the reports from here.
  // A passthrough session starts with no report pending; its end drops a
  // pending absolute report unsent.
  void startReportSession();
  void stopReportSession();
  int reportCount() const;
  bool relativeReportPending() const;
  void moveAbsolute(QPointF phonePoint, std::uint8_t buttons, const std::string& kind);
  // A relative move of the desktop mouse, in report units; a drag move first
  // presses the button on the phone if it is not down yet.
  void moveRelative(QPointF report, std::uint8_t buttons, const std::string& kind, bool dragMove);
  QPointF rotatedRelativeDelta(QPointF delta);
  // The virtual pointer follows a relative report before it is sent,
  // scaled by the transport and kept on the surface.
  void followRelativeReport(QPointF report);
  void forgetRelativeRemainder();
  void scrollWheel(std::uint8_t buttons, std::int8_t wheel);
  // A scroll the gesture may take before it becomes a wheel step.
  bool scrollGestureTook(const DesktopInputEvent& event) { return scrollGesture_.handleScroll(event); }
  void logScrollGestureMode() const { scrollGesture_.logGestureMode(); }
  // A left press: its transport attempt is recorded and, under relative
  // transport, the pointer placed on it before the tap.
  void prepareLeftPress(const DesktopInputEvent& event, const std::optional<PointerInputMapping>& mapping);
  void noteLeftRelease(const DesktopInputEvent& event);
  // A right press takes the phone's pointer to the mouse before the clutch.
  void realignForClutch(const PointerInputMapping& mapping);

  // The transport mode, as the dispatcher reads it.
  bool transportEnabled() const;
  bool absoluteTransport() const;
  QPointF transportScale() const;
  void logTransportMode() const;
  // The link, as the writer reads it.
  bool interruptConnected() const;
  int writesInFlight() const;

  bool isPointerButtonDown() const { return isPointerButtonDown_; }
  bool isSwipeButtonDownOnPhone() const { return isSwipeButtonDownOnPhone_; }
  bool isDragGestureInProgress() const { return isDragGestureInProgress_; }
  bool didCurrentLeftPressBecomeDrag() const { return didCurrentLeftPressBecomeDrag_; }
  int absoluteTapReleaseSequence() const { return absoluteTapReleaseSequence_; }
  const std::optional<double>& absoluteTapDownSentAt() const { return absoluteTapDownSentAt_; }
  bool hasPendingAbsoluteTapDown() const { return static_cast<bool>(pendingAbsoluteTapDownWorkItem_); }
  const std::optional<PointerInputMapping>& pendingAbsolutePointerDownMapping() const {
    return pendingAbsolutePointerDownMapping_;
  }
  // A desktop left press as the dispatcher hands it on: its start, under
  // absolute transport the tap it arms at the mapped point (or the virtual
  // pointer) and the tap a release confirms, and its end.
  void startLeftPress() { didCurrentLeftPressBecomeDrag_ = false; }
  void armAbsoluteLeftPress(const std::optional<PointerInputMapping>& mapping);
  void confirmAbsoluteTap(const std::optional<PointerInputMapping>& mapping);
  void endLeftPress() { didCurrentLeftPressBecomeDrag_ = isDragGestureInProgress_ = false; }

 private:
  void sendAbsoluteTapDown(int sequence, const std::string& reason, QPointF point);
  void releaseArmedAbsoluteTap(int sequence, const std::string& reason, QPointF point);

  const HIDInputContext in_;
  PointerTransportMode& transportMode_;
  HIDPointerReportWriter& pointerReports_;
  RelativePointerMotion& relativeMotion_;
  HIDScrollGesture& scrollGesture_;
  UserDefaults& defaults_;
  const DesktopMouseState& mouse_;
  bool isPointerButtonDown_ = false;
  bool isSwipeButtonDownOnPhone_ = false;
  WorkItemHandle pendingAbsoluteTapDownWorkItem_;
  std::optional<double> absoluteTapDownSentAt_;  // media time
  int absoluteTapReleaseSequence_ = 0;
  std::optional<PointerInputMapping> pendingAbsolutePointerDownMapping_;
  bool didCurrentLeftPressBecomeDrag_ = false;
  bool isDragGestureInProgress_ = false;
};

}  // namespace velmora
