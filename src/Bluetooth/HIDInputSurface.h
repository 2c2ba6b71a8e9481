#pragma once

#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "Bluetooth/DesktopMouseState.h"
#include "Bluetooth/HIDInputResets.h"
#include "Bluetooth/HIDPointerReportObserver.h"
#include "Bluetooth/PointerInputMapping.h"
#include "Platform/Desktop/DesktopInputEvent.h"

namespace velmora {

class BluetoothHIDServices;

// The window whose events reach the phone and the picture inside it: the
// bound window and whether it holds the keyboard, the video rectangle in it,
// the phone's size in points and the picture's rotation, and the virtual
// pointer on the phone. Maps a desktop event onto the phone and decides
// whether a keyboard event may go there. Main thread only.
class HIDInputSurface final : public HIDPointerReportObserver {
 public:
  using Details = std::map<std::string, std::string>;
  // What the surface's diagnostics read from the pointer side, and who
  // answers a change of rotation.
  struct Hooks {
    std::function<bool()> interruptConnected;
    std::function<QPointF()> transportScale;
  };

  // mouse: the desktop mouse, which the diagnostics report; resets: told of
  // a rotation.
  HIDInputSurface(const BluetoothHIDServices& services, const DesktopMouseState& mouse, HIDInputResets& resets,
                  Hooks hooks)
      : services_(services), mouse_(mouse), resets_(resets), hooks_(std::move(hooks)) {}

  // The window's video rectangle (window points, origin bottom-left), the
  // phone's size in points and the picture's rotation.
  void bindInputSurface(std::optional<std::int64_t> windowNumber, const QRectF& frameInWindow, QSizeF phoneScreenSize,
                        int displayRotationDegrees);
  // A new phone size centres the virtual pointer.
  void bindPointerSurface(QSizeF phoneScreenSize, const std::string& reason);
  void bindInputWindow(std::optional<std::int64_t> windowNumber, bool isActive);
  // Follows window and application activation; true when the bound window
  // just lost the keyboard.
  bool handleWindowStateEvent(const DesktopInputEvent& event);
  bool isInputWindowKey() const;
  bool shouldForwardInputEvent(const DesktopInputEvent& event, const std::string& source);
  std::optional<PointerInputMapping> pointerInputMapping(const DesktopInputEvent& event, bool allowClampedOutOfBounds);
  QPointF clampPhonePointToSurface(QPointF point) const;
  void recordInputSurfaceDiagnostic(const std::string& event, const std::string& reason, Details details,
                                    const std::string& severity);
  // The virtual pointer goes to the middle of a usable surface, else to the
  // origin; true when the surface was usable.
  bool centreVirtualPointer();

  // Drops of events that missed the window, and mouse events forwarded while
  // the window was not key: counted for sparse logging.
  int noteInputEventDrop() { return ++inputEventDropCount_; }
  int noteNonKeyMouseForward() { return ++nonKeyMouseForwardCount_; }
  void resetInputEventDropCount() { inputEventDropCount_ = 0; }
  void resetNonKeyMouseForwardCount() { nonKeyMouseForwardCount_ = 0; }
  int inputEventDropCount() const { return inputEventDropCount_; }
  int nonKeyMouseForwardCount() const { return nonKeyMouseForwardCount_; }

  const std::optional<std::int64_t>& inputWindow() const { return inputWindow_; }
  bool appActive() const { return appActive_; }
  const std::optional<QRectF>& frameInWindow() const { return inputSurfaceFrameInWindow_; }
  int rotationDegrees() const { return inputSurfaceRotationDegrees_; }
  QSizeF pointerSurfaceSize() const { return pointerSurfaceSize_; }
  // Binding refuses an unusable size; this one does not, so that the checks
  // of the parts reading the surface can be shown to hold.
  void setPointerSurfaceSizeUnchecked(QSizeF size) { pointerSurfaceSize_ = size; }
  // Where the phone's pointer is taken to be, and the last relative step.
  QPointF virtualPointerPoint() const { return virtualPointerPoint_; }
  void setVirtualPointerPoint(QPointF point) { virtualPointerPoint_ = point; }
  QPointF lastPointerReportDelta() const { return lastPointerReportDelta_; }
  void setLastPointerReportDelta(QPointF delta) { lastPointerReportDelta_ = delta; }
  // An absolute report puts the virtual pointer where it sent the phone's.
  void absolutePointerReportWritten(QPointF point) override {
    lastPointerReportDelta_ = {0, 0};
    virtualPointerPoint_ = point;
  }

 private:
  bool acceptVideoFrame(const QRectF& frame);
  bool acceptPhoneSurfaceSize(QSizeF size);
  std::optional<PointerInputMapping> mappingFromLocalPoint(QPointF location, QPointF local, const QRectF& frame,
                                                           bool clamped);
  bool countInputEventDrop();

  const BluetoothHIDServices& services_;
  const DesktopMouseState& mouse_;
  HIDInputResets& resets_;
  Hooks hooks_;
  std::optional<std::int64_t> inputWindow_;
  std::optional<std::int64_t> keyWindow_;  // the active window, while one of ours is
  bool appActive_ = false;
  std::optional<QRectF> inputSurfaceFrameInWindow_;
  int inputSurfaceRotationDegrees_ = 0;
  QSizeF pointerSurfaceSize_{390, 844};
  QPointF virtualPointerPoint_{0, 0};
  QPointF lastPointerReportDelta_{0, 0};
  int inputEventDropCount_ = 0;
  int nonKeyMouseForwardCount_ = 0;
};

}  // namespace velmora
