// Binding Easy mode's video rectangle and phone size, and mapping a desktop
// mouse event onto the phone's screen for the picture's rotation.
#include <QCoreApplication>
#include <QPointer>
#include <QThread>
#include <cmath>

#include "Bluetooth/BluetoothHIDPanelController.h"
#include "Platform/DispatchQueue.h"
#include "Bluetooth/InputSurfaceDiagnostics.h"
#include "Input/EasyPointerInputGeometry.h"
#include "Utilities/FrameDropDiagnostics.h"
#include "Utilities/LogFormat.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

std::string F(std::string_view format, std::initializer_list<LogArg> args) { return formatLogMessage(format, args); }

std::string point(QPointF p) { return InputSurfaceDiagnostics::pairString(p.x(), p.y()); }

std::string flag(bool b) { return b ? "true" : "false"; }

bool offMainThread() {
  auto* app = QCoreApplication::instance();
  return app && QThread::currentThread() != app->thread();
}

// The finite checks are needed as well as the sign checks, because an infinite width is greater
// than zero and would otherwise pass and spoil the mapped coordinates.
bool usableSize(QSizeF size) {
  return std::isfinite(size.width()) && std::isfinite(size.height()) && size.width() > 0 && size.height() > 0;
}

std::string sizeText(QSizeF size) { return InputSurfaceDiagnostics::pairString(size.width(), size.height()); }

std::string format4(double value) { return FrameDropDiagnostics::format(value, 4); }

}  // namespace

// Window, frame, rotation and phone size are judged separately, so one bad value does not stop the
// others from being stored. An unusable frame clears the stored one, while an unusable phone size
// leaves the previous size in force. Pointer state is reset only when the rotation changes; a new
// frame or size alone does not touch it.
void BluetoothHIDPanelController::bindInputSurface(std::optional<std::int64_t> windowNumber, const QRectF& frame,
                                                   QSizeF phoneScreenSize, int displayRotationDegrees) {
  if (offMainThread()) {
    VelmoraLogger::ui().info("[BTUI] Dispatching UI update to main: %{public}s", "bindInputSurface");
    QPointer<BluetoothHIDPanelController> weak(this);
    main_.async([weak, windowNumber, frame, phoneScreenSize, displayRotationDegrees] {
      if (weak) weak->bindInputSurface(windowNumber, frame, phoneScreenSize, displayRotationDegrees);
    });
    return;
  }
  // The old values are copied before the members are overwritten, since the change checks and the
  // diagnostic below compare old with new.
  const auto previousFrame = inputSurfaceFrameInWindow_;
  const QSizeF previousSize = pointerSurfaceSize_;
  const std::string previousOrientation = InputSurfaceDiagnostics::orientationString(previousSize);
  const int previousRotation = inputSurfaceRotationDegrees_;
  // An empty number unbinds the window: mouseForwardingContext then drops mouse events and
  // pointerInputMapping returns nothing.
  inputWindow_ = windowNumber;
  // Qt windows deliver mouse moves without being asked.
  const bool acceptsMouseMoved = windowNumber.has_value();
  if (windowNumber) appendLog(F("[MouseLive] input surface window already accepts mouseMoved window=%d", {*windowNumber}));
  else appendLog("[MouseLive] mouseMoved enable skipped reason=no-input-window");
  // A rectangle with negative width or height is turned into the same area with positive ones: x
  // 10 with width -4 becomes x 6 with width 4. The finite check below looks at the frame as it was
  // passed in.
  const QRectF r = frame.normalized();
  const bool frameUsable = InputSurfaceDiagnostics::isFinite(frame) && r.width() > 0 && r.height() > 0;
  if (frameUsable) {
    inputSurfaceFrameInWindow_ = r;
  } else {
    // Clearing the frame, rather than keeping the last one, makes pointerInputMapping fail until a
    // usable frame is bound, so events are not mapped through an outdated rectangle.
    inputSurfaceFrameInWindow_.reset();
    appendLog("[InputSurface] Ignored invalid video surface frame=" + InputSurfaceDiagnostics::rectString(frame) +
              " branch=invalid-frame");
  }
  // The normalized angle is what gets stored and compared, so two inputs that normalize to the
  // same angle cause no pointer reset.
  const int rotation = EasyPointerInputGeometry::normalizedRotation(displayRotationDegrees);
  inputSurfaceRotationDegrees_ = rotation;
  const bool sizeAccepted = usableSize(phoneScreenSize);
  // The size has to be stored before the rotation is handled below, because
  // handleInputSurfaceRotationChanged puts the virtual pointer at the centre of
  // pointerSurfaceSize_.
  if (sizeAccepted) {
    pointerSurfaceSize_ = phoneScreenSize;
    appendLog("[InputSurface] accepted phone surface size=" + sizeText(phoneScreenSize) + " branch=valid-phone-size");
  } else {
    appendLog("[InputSurface] Ignored invalid phone surface size=" + sizeText(phoneScreenSize) + " branch=invalid-phone-size");
  }
  // Differences of up to 0.5 count as no change, so going from 390 to 390.4 is reported as the
  // same size. This flag and frameChanged only feed the diagnostic and do not steer anything else
  // in this method.
  const bool sizeChanged = std::abs(pointerSurfaceSize_.width() - previousSize.width()) > 0.5 ||
                           std::abs(pointerSurfaceSize_.height() - previousSize.height()) > 0.5;
  const std::string orientation = InputSurfaceDiagnostics::orientationString(pointerSurfaceSize_);
  // The first usable frame counts as a change. After that, a shift of more than 0.5 in position,
  // width or height is needed.
  const bool frameChanged =
      (!previousFrame && frameUsable) ||
      (previousFrame && (std::abs(previousFrame->x() - r.x()) > 0.5 || std::abs(previousFrame->y() - r.y()) > 0.5 ||
                         std::abs(previousFrame->width() - r.width()) > 0.5 ||
                         std::abs(previousFrame->height() - r.height()) > 0.5));
  const bool rotationChanged = rotation != previousRotation;
  if (!rotationChanged)
    appendLog(F("[InputSurface] rotation unchanged rotation=%d branch=no-pointer-reset", {rotation}));
  else
    handleInputSurfaceRotationChanged(previousRotation, rotation);
  appendLog(F("[InputSurface] Bound video surface window=%d frame=%@ frameUsable=%@ acceptsMouseMoved=%@ phone=%@ "
              "rotation=%d rotationChanged=%@",
              {windowNumber.value_or(-1), InputSurfaceDiagnostics::rectString(frame), frameUsable, acceptsMouseMoved,
               sizeText(pointerSurfaceSize_), rotation, rotationChanged}));
  recordInputSurfaceDiagnostic(
      "bindInputSurface", rotationChanged ? "display-rotation-changed" : "surface-bound",
      {{"windowPresent", flag(windowNumber.has_value())},
       {"windowNumber", std::to_string(windowNumber.value_or(-1))},
       {"acceptsMouseMoved", flag(acceptsMouseMoved)},
       {"frameUsable", flag(frameUsable)},
       {"frame", InputSurfaceDiagnostics::rectString(frame)},
       {"previousFrame", previousFrame ? InputSurfaceDiagnostics::rectString(*previousFrame) : "nil"},
       {"frameChanged", flag(frameChanged)},
       {"acceptedPhoneSurfaceSize", flag(sizeAccepted)},
       {"previousPhoneSurface", sizeText(previousSize)},
       {"nextPhoneSurface", sizeText(pointerSurfaceSize_)},
       {"previousPhoneOrientation", previousOrientation},
       {"nextPhoneOrientation", orientation},
       {"phoneSurfaceSizeChanged", flag(sizeChanged)},
       {"phoneSurfaceOrientationChanged", flag(previousOrientation != orientation)},
       {"previousRotation", std::to_string(previousRotation)},
       {"nextRotation", std::to_string(rotation)},
       {"rotationChanged", flag(rotationChanged)},
       {"pointerTransportScaleX", format4(spike_.scaleX())},
       {"pointerTransportScaleY", format4(spike_.scaleY())}},
      "info");
}

// Sets the phone size without touching the window, frame or rotation. Unlike bindInputSurface, it
// moves the virtual pointer to the centre on each accepted call, even when the size is the same as
// before.
void BluetoothHIDPanelController::bindPointerSurface(QSizeF size, const std::string& reason) {
  if (offMainThread()) {
    VelmoraLogger::ui().info("[BTUI] Dispatching UI update to main: %{public}s", "bindPointerSurface");
    QPointer<BluetoothHIDPanelController> weak(this);
    main_.async([weak, size, reason] {
      if (weak) weak->bindPointerSurface(size, reason);
    });
    return;
  }
  const QSizeF previous = pointerSurfaceSize_;
  const std::string frame = inputSurfaceFrameInWindow_ ? InputSurfaceDiagnostics::rectString(*inputSurfaceFrameInWindow_) : "nil";
  // A rejected size leaves both the stored size and the virtual pointer alone; the reason passed
  // in survives as a suffix in the diagnostic.
  if (!usableSize(size)) {
    appendLog("[Pointer] Ignoring invalid surface size " + sizeText(size));
    recordInputSurfaceDiagnostic("bindPointerSurface", "invalid-phone-surface-" + reason,
                                 {{"requestedPhoneSurface", sizeText(size)},
                                  {"requestedPhoneOrientation", InputSurfaceDiagnostics::orientationString(size)},
                                  {"currentPhoneSurface", sizeText(previous)},
                                  {"currentPhoneOrientation", InputSurfaceDiagnostics::orientationString(previous)},
                                  {"displayRotation", std::to_string(inputSurfaceRotationDegrees_)}},
                                 "warning");
    return;
  }
  pointerSurfaceSize_ = size;
  // A 390 by 844 surface puts the pointer at (195, 422). A point kept from the old size could lie
  // outside the new one.
  virtualPointerPoint_ = {size.width() / 2, size.height() / 2};
  appendLog("[Pointer] Bound phone surface width=" + shortestDecimalText(size.width()) +
            " height=" + shortestDecimalText(size.height()));
  recordInputSurfaceDiagnostic(
      "bindPointerSurface", reason,
      {{"previousPhoneSurface", sizeText(previous)},
       {"nextPhoneSurface", sizeText(size)},
       {"previousPhoneOrientation", InputSurfaceDiagnostics::orientationString(previous)},
       {"nextPhoneOrientation", InputSurfaceDiagnostics::orientationString(size)},
       {"phoneSurfaceSizeChanged",
        flag(std::abs(size.width() - previous.width()) > 0.5 || std::abs(size.height() - previous.height()) > 0.5)},
       {"phoneSurfaceOrientationChanged",
        flag(InputSurfaceDiagnostics::orientationString(previous) != InputSurfaceDiagnostics::orientationString(size))},
       {"displayRotation", std::to_string(inputSurfaceRotationDegrees_)},
       {"frame", frame},
       {"interruptConnected", flag(link_.hasInterruptChannel())},
       {"mouseButtonState", std::to_string(mouseButtonState_)},
       {"clutched", flag(isMouseMovementClutched_)},
       {"virtualPointer", point(virtualPointerPoint_)}},
      "info");
}

// Takes the event from window coordinates to a point inside the video frame, then to fractions of
// the frame, then through the rotation, then to phone units. A stage that yields an unusable value
// logs the cause and returns nothing, so callers have to handle an empty result. Nothing is sent
// and no pointer state changes here.
std::optional<BluetoothHIDPanelController::PointerInputMapping> BluetoothHIDPanelController::pointerInputMapping(
    const DesktopInputEvent& event, bool allowClampedOutOfBounds) {
  // The window is checked again here, so the mapping does not depend on the caller having gone
  // through mouseForwardingContext.
  if (!inputWindow_ || event.window != inputWindow_) {
    appendLog("[InputSurface] phonePoint failed: event window does not match target");
    return std::nullopt;
  }
  if (!inputSurfaceFrameInWindow_) {
    appendLog("[InputSurface] phonePoint failed: missing or invalid video frame in window frame=nil");
    return std::nullopt;
  }
  const QRectF frame = *inputSurfaceFrameInWindow_;
  const std::string frameText = InputSurfaceDiagnostics::rectString(frame);
  if (!usableSize(pointerSurfaceSize_)) {
    appendLog("[InputSurface] phonePoint failed: invalid pointer surface size=" + sizeText(pointerSurfaceSize_));
    return std::nullopt;
  }
  const QPointF location(event.locationX, event.locationY);
  if (!std::isfinite(location.x()) || !std::isfinite(location.y())) {
    appendLog("[InputSurface] phonePoint failed: event location is non-finite location=" + point(location) +
              " frame=" + frameText);
    return std::nullopt;
  }
  QPointF local = location - frame.topLeft();
  if (!std::isfinite(local.x()) || !std::isfinite(local.y())) {
    appendLog("[InputSurface] phonePoint failed: local point is non-finite local=" + point(local) + " location=" +
              point(location) + " frame=" + frameText);
    return std::nullopt;
  }
  const double width = frame.width(), height = frame.height();
  bool clamped = false;
  // The edges themselves count as inside: in a frame 200 wide, x 0 and x 200 are both accepted.
  // Points beyond them are refused unless the caller allows clamping, which lets a drag go on
  // after the mouse leaves the picture.
  if (local.x() < 0 || local.x() > width || local.y() < 0 || local.y() > height) {
    if (!allowClampedOutOfBounds) {
      appendLog("[InputSurface] phonePoint outside surface local=" + point(local) + " frame=" + frameText +
                " allowClamp=false");
      return std::nullopt;
    }
    const QPointF original = local;
    // Each axis is limited on its own, so a point at (-12, 410) in a 200 by 400 frame becomes (0,
    // 400) and a drag along an edge keeps following the other axis.
    local = {std::min(width, std::max(0.0, local.x())), std::min(height, std::max(0.0, local.y()))};
    appendLog("[InputSurface] phonePoint clamped for drag originalLocal=" + point(original) + " clampedLocal=" +
              point(local) + " frame=" + frameText);
    clamped = true;
  }
  // The vertical fraction is flipped: local y 0 gives v 1, and y equal to the height gives v 0.
  // With a 200 by 400 frame at (100, 50), an event at (150, 150) is local (50, 100), so u is 0.25
  // and v is 0.75. The divisions rely on bindInputSurface storing only frames with positive width
  // and height.
  const double u = local.x() / width, v = 1 - local.y() / height;
  if (!std::isfinite(u) || !std::isfinite(v)) {
    appendLog("[InputSurface] phonePoint failed: normalized point is non-finite normalized=(" + shortestDecimalText(u) +
              "," + shortestDecimalText(v) + ") local=" + point(local) + " frame=" + frameText);
    return std::nullopt;
  }
  const QPointF normalized = EasyPointerInputGeometry::rotatedNormalizedPoint(u, v, inputSurfaceRotationDegrees_);
  // The fractions are scaled by the phone size as bound, after rotation: (0.25, 0.75) on a 390 by
  // 844 surface is (97.5, 633). A fraction of 1 gives the full width or height, so the result can
  // lie exactly on the far edge.
  const QPointF phone(normalized.x() * pointerSurfaceSize_.width(), normalized.y() * pointerSurfaceSize_.height());
  if (!std::isfinite(phone.x()) || !std::isfinite(phone.y())) {
    appendLog("[InputSurface] phonePoint failed: mapped point is non-finite normalized=" + point(normalized) +
              " phone=" + point(phone) + " surface=" + sizeText(pointerSurfaceSize_));
    return std::nullopt;
  }
  // The location is the raw event position, while the local point is the one after clamping, so
  // the two need not agree when the last value is true.
  return PointerInputMapping{location, local, normalized, phone, frame, clamped};
}

// bindInputSurface calls this once the new rotation and any accepted phone size are stored. The
// order matters: release what is held on the phone, clear the local state, then place the pointer
// for the new orientation.
void BluetoothHIDPanelController::handleInputSurfaceRotationChanged(int from, int to) {
  appendLog(F("[InputSurface] rotation changed from=%d to=%d branch=reset-pointer-state", {from, to}));
  recordInputSurfaceDiagnostic(
      "inputSurfaceReferenceReset", "display-rotation-changed",
      {{"previousRotation", std::to_string(from)},
       {"nextRotation", std::to_string(to)},
       {"phoneSurface", sizeText(pointerSurfaceSize_)},
       {"phoneOrientation", InputSurfaceDiagnostics::orientationString(pointerSurfaceSize_)},
       {"frame", inputSurfaceFrameInWindow_ ? InputSurfaceDiagnostics::rectString(*inputSurfaceFrameInWindow_) : "nil"},
       {"interruptConnected", flag(link_.hasInterruptChannel())},
       {"mouseButtonState", std::to_string(mouseButtonState_)},
       {"clutched", flag(isMouseMovementClutched_)},
       {"rightPressed", flag(isRightMousePressed_)},
       {"leftSwipePressed", flag(isLeftMousePressedForSwipe_)},
       {"dragInProgress", flag(pointer_.isDragGestureInProgress_)}},
      "info");
  // Any sign of a press, clutch or drag counts, including a button down that is still pending.
  // This has to be read before clearLocalPointerState wipes these fields, or a held button would
  // go unnoticed.
  const bool active = mouseButtonState_ != 0 || isMouseMovementClutched_ || isRightMousePressed_ ||
                      isLeftMousePressedForSwipe_ || pointer_.didCurrentLeftPressBecomeDrag_ || pointer_.isDragGestureInProgress_ ||
                      pointer_.isSwipeButtonDownOnPhone_ || pointer_.isPointerButtonDown_ || pointer_.pendingAbsolutePointerDownMapping_.has_value();
  // With nothing held, no release is sent, so turning the picture while idle produces no button
  // report from here. Without a channel there is nothing to send to, and only the local reset
  // below takes place.
  if (link_.hasInterruptChannel() && active) {
    appendLog(F("[InputSurface] rotation reset releasing active pointer buttons from=%d to=%d", {from, to}));
    sendAllPointerButtonsReleased(F("inputSurfaceRotationChanged:%d->%d", {from, to}));
  } else if (link_.hasInterruptChannel()) {
    appendLog(F("[InputSurface] rotation reset skipped release branch=no-active-pointer-state from=%d to=%d", {from, to}));
  } else {
    appendLog(F("[InputSurface] rotation reset skipped release branch=no-interrupt-channel from=%d to=%d", {from, to}));
  }
  // Everything pending belongs to the old orientation: scheduled tap steps
  // become stale and a coalesced relative report is dropped, not sent.
  clearLocalPointerState();
  spike_.dropPendingAttempts();
  resetPointerCalibrationInfluence(F("input-surface-rotation-%d-to-%d", {from, to}));
  // The old point was measured in the old orientation, so the pointer restarts from the centre:
  // (422, 195) on an 844 by 390 surface. It is posted as feedback so that listeners learn the new
  // position too.
  if (usableSize(pointerSurfaceSize_)) {
    virtualPointerPoint_ = {pointerSurfaceSize_.width() / 2, pointerSurfaceSize_.height() / 2};
    postPointerFeedback("rotationReset", virtualPointerPoint_);
    if (spike_.enabled())
      postPointerSpikeVisualization("rotationReset", spike_.pointerSpikeVisualizationSequence(), virtualPointerPoint_, virtualPointerPoint_,
                                    virtualPointerPoint_, std::nullopt, F("Rotation %d->%d", {from, to}));
    appendLog("[InputSurface] rotation reset anchored virtual pointer center=" + point(virtualPointerPoint_) +
              " surface=" + sizeText(pointerSurfaceSize_));
  } else {
    // Without a usable size there is no centre to compute, so the pointer goes to the origin until
    // a size is bound.
    virtualPointerPoint_ = {0, 0};
    appendLog("[InputSurface] rotation reset could not anchor virtual pointer branch=invalid-surface surface=" +
              sizeText(pointerSurfaceSize_));
  }
  postPointerSpikeMetricsReset();
}

// Resets only the controller's own record and sends nothing to the phone, so a caller that may
// have a button held has to call sendAllPointerButtonsReleased first, as stopMousePassthrough and
// the rotation reset do. The virtual pointer position and the pending absolute report are left as
// they are.
void BluetoothHIDPanelController::clearLocalPointerState() {
  mouseButtonState_ = 0;
  isMouseMovementClutched_ = isRightMousePressed_ = isLeftMousePressedForSwipe_ = false;
  pointer_.clearGestureState();
  currentLeftPressStartedAt_.reset();
  currentLeftPressStartLocalPoint_.reset();
  currentLeftPressDragEventCount_ = 0;
  relativeMotion_.resetRemainder();
  // The waiting report and its flush flag are cleared as a pair, so the flag does not claim a
  // flush for a report that is gone.
  pendingRelative_.reset();
  pendingRelativeFlushScheduled_ = false;
  lastPointerReportDelta_ = {0, 0};
}

// Does not test for an interrupt channel itself; the callers here do so beforehand. It also leaves
// mouseButtonState_ and the gesture flags alone, so clearing them is a separate step for the
// caller.
void BluetoothHIDPanelController::sendAllPointerButtonsReleased(const std::string& reason) {
  const bool absoluteTransport = isAbsolutePointerTransport();
  appendLog(F("[Pointer] releasing all pointer buttons reason=%@ absoluteMouseReport=%@", {reason, absoluteTransport}));
  // A tap's button down that is still waiting is forgotten before the release goes out, since
  // sending it afterwards would press the button again.
  pointer_.forgetPendingAbsoluteTapDown();
  // The all-zero report has no button set and no movement. It is sent on both transports; with the
  // absolute one, a second release follows.
  sendMouseReport(0, 0, 0, 0, 0);
  // An absolute report carries a position as well as buttons, so the release is made at the
  // current virtual point, which keeps the pointer from jumping. It is clamped because the surface
  // size may have changed since that point was set, as during a rotation.
  if (absoluteTransport)
    sendAbsolutePointerReport(clampPhonePointToSurface(virtualPointerPoint_), 0, reason + ":absolute-release");
}

}  // namespace velmora
