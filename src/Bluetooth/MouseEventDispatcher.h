#pragma once

#include <QPointF>
#include <cstdint>
#include <optional>
#include <string>

#include "Bluetooth/DesktopMouseState.h"
#include "Bluetooth/HIDInputContext.h"
#include "Bluetooth/MousePassthroughState.h"
#include "Platform/Desktop/DesktopInputEvent.h"

namespace velmora {

class HIDPointerOperations;
class UserDefaults;
struct PointerInputMapping;

// The mouse event dispatcher: decides, for each mouse, wheel and touchpad
// event that passthrough accepted, what the phone receives, and hands it to
// the pointer operations, which alone reach the reports. Writes the
// desktop side of the mouse (the event count, the buttons held, the clutch
// latch) into the DesktopMouseState it is given, and owns the clutch
// preference and the current left press.
class MouseEventDispatcher {
 public:
  // The parts a mouse event can reach.
  struct Parts {
    HIDPointerOperations& pointer;
    MousePassthroughState& passthrough;
    UserDefaults& defaults;
    DesktopMouseState& mouse;  // written here alone
  };

  MouseEventDispatcher(const HIDInputContext& input, const Parts& parts)
      : in_(input),
        pointer_(parts.pointer),
        passthrough_(parts.passthrough),
        defaults_(parts.defaults),
        mouse_(parts.mouse) {}

  void dispatchMouseEvent(const DesktopInputEvent& event, const MouseForwardingContext& context);
  void setEasyMouseClutchModeEnabled(bool enabled);
  // Forgets the buttons held, the clutch latch and the current press.
  void clearPressState();
  // Logs the modes a new passthrough session drives the pointer in.
  void logInputModes();
  // A new passthrough session counts its events from zero and starts with no
  // pointer report pending; its end drops a pending absolute report unsent.
  void startSession();
  void stopSession();
  // What passthrough's performance log reads of the pointer path.
  struct PathStatus {
    int reports = 0;
    bool relativePending = false;
    bool dragButtonDown = false;
  };
  PathStatus pathStatus() const;

  int eventCount() const { return mouse_.eventCount; }
  std::uint8_t buttonState() const { return mouse_.buttons; }
  bool isRightMousePressed() const { return mouse_.rightPressed; }
  bool isLeftMousePressedForSwipe() const { return mouse_.leftPressedForSwipe; }
  bool isMovementClutched() const { return mouse_.movementClutched; }
  bool clutchModeEnabled() const { return easyMouseClutchModeEnabled_; }

 private:
  void handleLeftMouseDown(const DesktopInputEvent& event, int number, bool movementForwarding, bool absolute);
  void handleLeftMouseUp(const DesktopInputEvent& event, int number, bool movementForwarding, bool absolute);
  void finishLeftTap(const DesktopInputEvent& event, const std::optional<PointerInputMapping>& mapping,
                     const std::optional<PointerInputMapping>& armed, bool absolute);
  void logLeftPressCompleted(const DesktopInputEvent& event, const std::optional<PointerInputMapping>& mapping,
                             bool drag, bool recovered, bool resent, bool absolute);
  void handleRightMouse(const DesktopInputEvent& event, int number, bool down, bool absolute);
  void handleMouseMovement(const DesktopInputEvent& event, const MouseForwardingContext& context, int number,
                           bool verbose, bool live, bool movementForwarding, bool absolute);
  void handleScrollWheel(const DesktopInputEvent& event, int number, bool verbose);

  // One movement event on its way to the phone.
  struct Movement {
    const DesktopInputEvent& event;
    const MouseForwardingContext& context;
    int number;
    bool verbose;
    bool live;
  };
  bool relativeLeftButtonAllowsMovement(const Movement& m);
  void moveRelative(const Movement& m);
  void logRelativeMove(const Movement& m, QPointF raw, QPointF rotated, QPointF report, const std::string& kind,
                       std::uint8_t buttons, bool dragMove);
  bool absoluteDragReady(const Movement& m, const PointerInputMapping& mapping, bool absoluteLeftDrag);
  void moveAbsolute(const Movement& m, bool absoluteLeftDrag);

  const HIDInputContext in_;
  HIDPointerOperations& pointer_;
  MousePassthroughState& passthrough_;
  UserDefaults& defaults_;
  DesktopMouseState& mouse_;
  bool easyMouseClutchModeEnabled_ = false;
  std::optional<double> currentLeftPressStartedAt_;
  std::optional<QPointF> currentLeftPressStartLocalPoint_;
  int currentLeftPressDragEventCount_ = 0;
};

}  // namespace velmora
