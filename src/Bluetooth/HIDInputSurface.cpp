// Binding Easy mode's video rectangle and phone size, and mapping a desktop
// mouse event onto the phone's screen for the picture's rotation.
#include "Bluetooth/HIDInputSurface.h"

#include <algorithm>
#include <cmath>

#include "Bluetooth/BluetoothHIDServices.h"
#include "Bluetooth/InputSurfaceDiagnostics.h"
#include "Input/EasyPointerInputGeometry.h"
#include "Utilities/FrameDropDiagnostics.h"
#include "Utilities/LogFormat.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

using Kind = DesktopInputEvent::Kind;

template <typename... A>
std::string F(LogFormat<A...> format, const A&... args) {
  return formatLogMessage(format, args...);
}

std::string point(QPointF p) { return InputSurfaceDiagnostics::pairString(p.x(), p.y()); }

std::string flag(bool b) { return b ? "true" : "false"; }

// The finite test matters for infinity, which would pass the test for being above 0.
bool usableSize(QSizeF size) {
  return std::isfinite(size.width()) && std::isfinite(size.height()) && size.width() > 0 && size.height() > 0;
}

std::string sizeText(QSizeF size) { return InputSurfaceDiagnostics::pairString(size.width(), size.height()); }

std::string format4(double value) { return FrameDropDiagnostics::format(value, 4); }

}  // namespace

// A frame that is not finite or has no area leaves the surface unmapped.
bool HIDInputSurface::acceptVideoFrame(const QRectF& frame) {
  // Normalizing turns a negative width or height into a positive one with the origin moved: x 100
  // with width -40 becomes x 60 with width 40. Only this form is stored, so the code that maps
  // points can divide by the sides.
  const QRectF r = frame.normalized();
  if (InputSurfaceDiagnostics::isFinite(frame) && r.width() > 0 && r.height() > 0) {
    inputSurfaceFrameInWindow_ = r;
    return true;
  }
  // Dropping the old frame makes pointerInputMapping fail until a usable one is bound, rather than
  // mapping against a picture that is no longer there.
  inputSurfaceFrameInWindow_.reset();
  services_.log(BluetoothLogCategory::pointer,
                "[InputSurface] Ignored invalid video surface frame=" + InputSurfaceDiagnostics::rectString(frame) +
                    " branch=invalid-frame");
  return false;
}

// An unusable phone size keeps the one before.
bool HIDInputSurface::acceptPhoneSurfaceSize(QSizeF size) {
  if (!usableSize(size)) {
    services_.log(BluetoothLogCategory::pointer,
                  "[InputSurface] Ignored invalid phone surface size=" + sizeText(size) + " branch=invalid-phone-size");
    return false;
  }
  // The virtual pointer is not moved here, so it can lie outside the new size until it is centred
  // or clamped.
  pointerSurfaceSize_ = size;
  services_.log(BluetoothLogCategory::pointer,
                "[InputSurface] accepted phone surface size=" + sizeText(size) + " branch=valid-phone-size");
  return true;
}

// The old frame, size and rotation are copied first because the steps below overwrite them. The
// new values are all stored before the rotation reset is called, since that reset reads them back
// from this object to release and centre the pointer. An unusable frame or size does not stop the
// bind: the window and rotation still take effect.
void HIDInputSurface::bindInputSurface(std::optional<std::int64_t> windowNumber, const QRectF& frame,
                                       QSizeF phoneScreenSize, int displayRotationDegrees) {
  const auto previousFrame = inputSurfaceFrameInWindow_;
  const QSizeF previousSize = pointerSurfaceSize_;
  const std::string previousOrientation = InputSurfaceDiagnostics::orientationString(previousSize);
  const int previousRotation = inputSurfaceRotationDegrees_;
  inputWindow_ = windowNumber;
  // Qt windows deliver mouse moves without being asked.
  const bool acceptsMouseMoved = windowNumber.has_value();
  if (windowNumber)
    services_.log(F("[MouseLive] input surface window already accepts mouseMoved window=%d", *windowNumber));
  else services_.log("[MouseLive] mouseMoved enable skipped reason=no-input-window");
  const bool frameUsable = acceptVideoFrame(frame);
  const int rotation = EasyPointerInputGeometry::normalizedRotation(displayRotationDegrees);
  inputSurfaceRotationDegrees_ = rotation;
  const bool sizeAccepted = acceptPhoneSurfaceSize(phoneScreenSize);
  // Differences up to half a unit are taken as rounding: a width going from 390 to 390.4 is no
  // change, to 391 it is. A refused size leaves the old one in place, so this comes out false.
  const bool sizeChanged = std::abs(pointerSurfaceSize_.width() - previousSize.width()) > 0.5 ||
                           std::abs(pointerSurfaceSize_.height() - previousSize.height()) > 0.5;
  const std::string orientation = InputSurfaceDiagnostics::orientationString(pointerSurfaceSize_);
  const QRectF r = frame.normalized();
  // A first usable frame counts as a change and a first unusable one does not. After that any side
  // moving by more than 0.5 counts. This and sizeChanged only feed the diagnostic.
  const bool frameChanged =
      (!previousFrame && frameUsable) ||
      (previousFrame &&
       (std::abs(previousFrame->x() - r.x()) > 0.5 || std::abs(previousFrame->y() - r.y()) > 0.5 ||
        std::abs(previousFrame->width() - r.width()) > 0.5 || std::abs(previousFrame->height() - r.height()) > 0.5));
  const bool rotationChanged = rotation != previousRotation;
  // Only a new rotation resets the pointer. A picture that merely moves or is resized keeps a drag
  // going, and later events are mapped with the new frame.
  if (!rotationChanged)
    services_.log(BluetoothLogCategory::pointer,
                  F("[InputSurface] rotation unchanged rotation=%d branch=no-pointer-reset", rotation));
  else resets_.inputSurfaceRotationChanged(previousRotation, rotation);
  services_.log(BluetoothLogCategory::pointer,
                F("[InputSurface] Bound video surface window=%d frame=%@ frameUsable=%@ acceptsMouseMoved=%@ phone=%@ "
                  "rotation=%d rotationChanged=%@",
                  windowNumber.value_or(-1), InputSurfaceDiagnostics::rectString(frame), frameUsable, acceptsMouseMoved,
                  sizeText(pointerSurfaceSize_), rotation, rotationChanged));
  // Written after any rotation reset, so the transport scale is the one in force afterwards, while
  // the previous values come from the copies taken at the start.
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
       {"pointerTransportScaleX", format4(hooks_.transportScale().x())},
       {"pointerTransportScaleY", format4(hooks_.transportScale().y())}},
      "info");
}

// Takes a phone size alone and leaves the window, frame and rotation as they are. Unlike
// bindInputSurface it moves the virtual pointer, and a refused size changes nothing.
void HIDInputSurface::bindPointerSurface(QSizeF size, const std::string& reason) {
  const QSizeF previous = pointerSurfaceSize_;
  const std::string frame =
      inputSurfaceFrameInWindow_ ? InputSurfaceDiagnostics::rectString(*inputSurfaceFrameInWindow_) : "nil";
  if (!usableSize(size)) {
    services_.log(BluetoothLogCategory::pointer, "[Pointer] Ignoring invalid surface size " + sizeText(size));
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
  // Centres the pointer even if the size is the same as before: 390x844 gives (195, 422).
  virtualPointerPoint_ = {size.width() / 2, size.height() / 2};
  services_.log(BluetoothLogCategory::pointer,
                "[Pointer] Bound phone surface width=" + shortestDecimalText(size.width()) +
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
       {"interruptConnected", flag(hooks_.interruptConnected())},
       {"mouseButtonState", std::to_string(mouse_.buttons)},
       {"clutched", flag(mouse_.movementClutched)},
       {"virtualPointer", point(virtualPointerPoint_)}},
      "info");
}

// Each check logs its own reason and gives no mapping, so a caller that gets one can rely on a
// bound window, a frame with an area and finite points. The caller decides what happens outside
// the picture: with clamping allowed the point is pulled to the edge, otherwise it is refused.
std::optional<PointerInputMapping> HIDInputSurface::pointerInputMapping(const DesktopInputEvent& event,
                                                                        bool allowClampedOutOfBounds) {
  // The first test is needed because two empty window numbers compare equal, so an event without a
  // window would match when none is bound.
  if (!inputWindow_ || event.window != inputWindow_) {
    services_.log(BluetoothLogCategory::pointer,
                  "[InputSurface] phonePoint failed: event window does not match target");
    return std::nullopt;
  }
  if (!inputSurfaceFrameInWindow_) {
    services_.log(BluetoothLogCategory::pointer,
                  "[InputSurface] phonePoint failed: missing or invalid video frame in window frame=nil");
    return std::nullopt;
  }
  const QRectF frame = *inputSurfaceFrameInWindow_;
  const std::string frameText = InputSurfaceDiagnostics::rectString(frame);
  if (!usableSize(pointerSurfaceSize_)) {
    services_.log(BluetoothLogCategory::pointer,
                  "[InputSurface] phonePoint failed: invalid pointer surface size=" + sizeText(pointerSurfaceSize_));
    return std::nullopt;
  }
  const QPointF location(event.locationX, event.locationY);
  // A NaN has to be caught here, because each comparison in the bounds test below is false for it
  // and it would pass as a point inside the picture.
  if (!std::isfinite(location.x()) || !std::isfinite(location.y())) {
    services_.log(BluetoothLogCategory::pointer,
                  "[InputSurface] phonePoint failed: event location is non-finite location=" + point(location) +
                      " frame=" + frameText);
    return std::nullopt;
  }
  // The event location and the frame share the window's coordinates: a click at (150, 250) with
  // the frame's corner at (100, 50) gives (50, 200).
  QPointF local = location - frame.topLeft();
  // Two finite numbers can still overflow when subtracted, and with clamping allowed the infinity
  // would turn into a point on the edge.
  if (!std::isfinite(local.x()) || !std::isfinite(local.y())) {
    services_.log(BluetoothLogCategory::pointer,
                  "[InputSurface] phonePoint failed: local point is non-finite local=" + point(local) +
                      " location=" + point(location) + " frame=" + frameText);
    return std::nullopt;
  }
  const double width = frame.width(), height = frame.height();
  bool clamped = false;
  // The edges belong to the picture, so a point exactly at the full width is inside and is not
  // marked as clamped.
  if (local.x() < 0 || local.x() > width || local.y() < 0 || local.y() > height) {
    if (!allowClampedOutOfBounds) {
      services_.log(BluetoothLogCategory::pointer, "[InputSurface] phonePoint outside surface local=" + point(local) +
                                                       " frame=" + frameText + " allowClamp=false");
      return std::nullopt;
    }
    const QPointF original = local;
    // In a picture 400 wide and 800 high, a drag that reaches (430, -10) is held at (400, 0).
    local = {std::min(width, std::max(0.0, local.x())), std::min(height, std::max(0.0, local.y()))};
    services_.log(BluetoothLogCategory::pointer,
                  "[InputSurface] phonePoint clamped for drag originalLocal=" + point(original) +
                      " clampedLocal=" + point(local) + " frame=" + frameText);
    clamped = true;
  }
  return mappingFromLocalPoint(location, local, frame, clamped);
}

// A point within the picture, turned with the display onto the phone.
std::optional<PointerInputMapping> HIDInputSurface::mappingFromLocalPoint(QPointF location, QPointF local,
                                                                          const QRectF& frame, bool clamped) {
  const std::string frameText = InputSurfaceDiagnostics::rectString(frame);
  // The share across runs from the left, but the share down is turned over, so the top edge is 1
  // and the bottom 0. In a 200x400 picture the point (50, 100) gives u 0.25 and v 0.75.
  const double u = local.x() / frame.width(), v = 1 - local.y() / frame.height();
  if (!std::isfinite(u) || !std::isfinite(v)) {
    services_.log(BluetoothLogCategory::pointer,
                  "[InputSurface] phonePoint failed: normalized point is non-finite normalized=(" +
                      shortestDecimalText(u) + "," + shortestDecimalText(v) + ") local=" + point(local) +
                      " frame=" + frameText);
    return std::nullopt;
  }
  const QPointF normalized = EasyPointerInputGeometry::rotatedNormalizedPoint(u, v, inputSurfaceRotationDegrees_);
  // The rotated shares are scaled by the phone's own sides, so the picture's size on the desktop
  // drops out: (0.5, 0.25) on a 390x844 phone is (195, 211).
  const QPointF phone(normalized.x() * pointerSurfaceSize_.width(), normalized.y() * pointerSurfaceSize_.height());
  if (!std::isfinite(phone.x()) || !std::isfinite(phone.y())) {
    services_.log(BluetoothLogCategory::pointer,
                  "[InputSurface] phonePoint failed: mapped point is non-finite normalized=" + point(normalized) +
                      " phone=" + point(phone) + " surface=" + sizeText(pointerSurfaceSize_));
    return std::nullopt;
  }
  // The result keeps the point at each stage along with the frame used, and the flag lets a caller
  // tell a true position from one pulled to the edge.
  return PointerInputMapping{location, local, normalized, phone, frame, clamped};
}

// Each axis is handled alone and ends between 0 and the side. On a side of 390, 500 becomes 390
// and -3 becomes 0. A value that is not finite, infinity included, takes the virtual pointer's
// coordinate instead of an edge, or the middle if that is not finite either. An unusable side
// counts as 0, which makes the result 0.
QPointF HIDInputSurface::clampPhonePointToSurface(QPointF p) const {
  auto axis = [](double value, double side, double virtualValue) {
    const double limit = std::isfinite(side) && side >= 0 ? side : 0;
    const double v = std::isfinite(value) ? value : std::isfinite(virtualValue) ? virtualValue : limit / 2;
    return v > 0 ? std::min(limit, v) : 0.0;
  };
  return {axis(p.x(), pointerSurfaceSize_.width(), virtualPointerPoint_.x()),
          axis(p.y(), pointerSurfaceSize_.height(), virtualPointerPoint_.y())};
}

// Both windows have to be known, so the answer is false when nothing is bound, even if no window
// has the keyboard.
bool HIDInputSurface::isInputWindowKey() const {
  return appActive_ && inputWindow_ && keyWindow_ && *inputWindow_ == *keyWindow_;
}

// Changes the window only. One that is already active is recorded as key at once, without waiting
// for an activation event; passing false for isActive does not take back a key state recorded
// earlier.
void HIDInputSurface::bindInputWindow(std::optional<std::int64_t> windowNumber, bool isActive) {
  inputWindow_ = windowNumber;
  if (windowNumber && isActive) {
    keyWindow_ = windowNumber;
    appActive_ = true;
  }
  services_.log(BluetoothLogCategory::pointer,
                F("[InputSurface] input window bound window=%d key=%@", windowNumber.value_or(-1), isInputWindowKey()));
}

// Counts the drop as well as answering, so it is called once for each dropped event. Drops 1 to 5
// are reported and then each hundredth: 250 in a row give seven reports. The count returns to 0
// when an event is next let through, so a new run of drops starts with full reports.
bool HIDInputSurface::countInputEventDrop() {
  ++inputEventDropCount_;
  return inputEventDropCount_ <= 5 || inputEventDropCount_ % 100 == 0;
}

// The details are taken by value because the shared fields are added to them. A caller's entry
// under one of those five keys is overwritten.
void HIDInputSurface::recordInputSurfaceDiagnostic(const std::string& event, const std::string& reason, Details details,
                                                   const std::string& severity) {
  const std::string pointerSurface =
      InputSurfaceDiagnostics::pairString(pointerSurfaceSize_.width(), pointerSurfaceSize_.height());
  const std::string orientation = InputSurfaceDiagnostics::orientationString(pointerSurfaceSize_);
  const std::string frame =
      inputSurfaceFrameInWindow_ ? InputSurfaceDiagnostics::rectString(*inputSurfaceFrameInWindow_) : "nil";
  details["mouseEventCount"] = std::to_string(mouse_.eventCount);
  details["inputSurfaceRotation"] = std::to_string(inputSurfaceRotationDegrees_);
  details["pointerSurface"] = pointerSurface;
  details["pointerSurfaceOrientation"] = orientation;
  details["inputSurfaceFrame"] = frame;
  // The map is moved away here, so the log line below uses the separate strings.
  FrameDropDiagnostics::shared().recordLifecycle("easyInputSurface", event, reason, std::move(details), severity);
  VelmoraLogger::input().info(
      "[EasyInputSurface] event=%{public}s reason=%{public}s rotation=%ld pointerSurface=%{public}s "
      "orientation=%{public}s frame=%{public}s",
      event, reason, static_cast<long>(inputSurfaceRotationDegrees_), pointerSurface, orientation, frame);
}

// An event passes only if a window is bound, the event belongs to it and it has the keyboard. The
// tests run in that order, and each failure has its own reason in the diagnostics. This is no
// plain query: it changes the drop count, so asking twice about one event counts its drop twice.
bool HIDInputSurface::shouldForwardInputEvent(const DesktopInputEvent& event, const std::string& source) {
  const std::string eventWindow = event.window ? std::to_string(*event.window) : "nil";
  const std::string eventWindowNumber = std::to_string(event.window.value_or(-1));
  const std::string appActive = appActive_ ? "true" : "false";
  if (!inputWindow_) {
    if (countInputEventDrop()) {
      services_.log(
          BluetoothLogCategory::pointer,
          "[InputSurface] " + source + " drop: Easy input window is not bound eventWindow=" + eventWindowNumber);
      recordInputSurfaceDiagnostic("inputEventDrop", "missing-target-window",
                                   {{"source", source},
                                    {"eventType", std::to_string(event.type)},
                                    {"eventWindow", eventWindow},
                                    {"appActive", appActive}},
                                   "warning");
    }
    return false;
  }
  const bool key = isInputWindowKey();
  const std::string target = std::to_string(*inputWindow_);
  // A lambda, so the map is built only for a drop that is reported and not for each event.
  auto details = [&] {
    return std::map<std::string, std::string>{
        {"source", source},       {"eventType", std::to_string(event.type)},   {"eventWindow", eventWindow},
        {"targetWindow", target}, {"targetWindowKey", key ? "true" : "false"}, {"appActive", appActive}};
  };
  // A window is bound by now, so an event that carries no window number also counts as a mismatch.
  if (event.window != inputWindow_) {
    if (countInputEventDrop()) {
      services_.log(BluetoothLogCategory::pointer,
                    F("[InputSurface] %@ drop: eventWindow=%@ targetWindow=%@ targetKey=%@", source, eventWindowNumber,
                      target, key));
      recordInputSurfaceDiagnostic("inputEventDrop", "event-window-mismatch", details(), "warning");
    }
    return false;
  }
  if (key) {
    if (nonKeyMouseForwardCount_ != 0) {
      services_.log(BluetoothLogCategory::pointer,
                    F("[InputSurface] %@ target window became key after nonKeyMouseForwards=%d", source,
                      nonKeyMouseForwardCount_));
      nonKeyMouseForwardCount_ = 0;
    }
    // The first event let through after a run of drops logs how many were lost, including those
    // that were not reported one by one.
    if (inputEventDropCount_ != 0) {
      services_.log(BluetoothLogCategory::pointer,
                    F("[InputSurface] %@ forwarding resumed after drops=%d", source, inputEventDropCount_));
      inputEventDropCount_ = 0;
    }
    return true;
  }
  if (countInputEventDrop()) {
    services_.log(BluetoothLogCategory::pointer,
                  "[InputSurface] " + source + " drop: Easy input window is not key targetWindow=" + target);
    recordInputSurfaceDiagnostic("inputEventDrop", "target-window-not-key", details(), "warning");
  }
  return false;
}

// Compares the key state before and after the event, so true marks the moment of losing the
// keyboard and not the state of being without it. Another window being activated is enough for
// that, even if no deactivation of the bound window is seen.
bool HIDInputSurface::handleWindowStateEvent(const DesktopInputEvent& event) {
  const bool wasKey = isInputWindowKey();
  switch (event.kind) {
    case Kind::windowActivated:
      keyWindow_ = event.window;
      appActive_ = true;
      break;
    case Kind::windowDeactivated:
      // Clears only the window that is recorded. If the activation of window 2 arrives before the
      // deactivation of window 1, window 2 stays key.
      if (keyWindow_ == event.window) keyWindow_.reset();
      break;
    // This alone makes no window key: a deactivation cleared the recorded window, so the bound one
    // has to be activated again first.
    case Kind::applicationActivated: appActive_ = true; break;
    case Kind::applicationDeactivated:
      appActive_ = false;
      keyWindow_.reset();
      break;
    default: break;
  }
  return wasKey && !isInputWindowKey();
}

// The false result lets the caller tell the (0, 0) set for an unusable size from a real centre.
bool HIDInputSurface::centreVirtualPointer() {
  if (!usableSize(pointerSurfaceSize_)) {
    virtualPointerPoint_ = {0, 0};
    return false;
  }
  virtualPointerPoint_ = {pointerSurfaceSize_.width() / 2, pointerSurfaceSize_.height() / 2};
  return true;
}

}  // namespace velmora
