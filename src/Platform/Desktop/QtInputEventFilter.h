#pragma once

#include <QObject>
#include <QPointer>
#include <QWindow>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "Platform/Desktop/DesktopInputEvent.h"
#include "Platform/Queues/TimeSource.h"

namespace velmora {

// An application event filter on the GUI thread: while it monitors, each
// key, mouse and wheel event that Qt delivers to one of the application's
// windows becomes a DesktopInputEvent at once. Changes of the active window
// and of the application's state are reported whether it monitors or not,
// so that the input side always knows which window has the keyboard. The
// handler answers whether it consumed a key event; a consumed one reaches no
// widget. Mouse and wheel events are never consumed.
//
// Mouse events are converted to the input side's conventions: the location
// points up from the window's bottom-left corner, deltas come from the
// previous position in the same window (y down), and scrolling is in lines
// for a wheel (one notch per 120 of Qt's angle) or points for a touchpad.
class QtInputEventFilter final : public QObject {
  Q_OBJECT
 public:
  using Handler = std::function<bool(const DesktopInputEvent&)>;

  // Qt's wheel deltas are positive when the content should move down
  // (wheel turned away from the user); the input side's scroll deltas are
  // positive the other way.
  static constexpr double scrollDeltaSign = -1.0;
  static constexpr double wheelAnglePerNotch = 120.0;
  // A touchpad without pixel deltas scrolls by Qt's angle over this, in
  // points: 15 points for a notch's worth of angle.
  static constexpr double touchpadAnglePerPoint = 8.0;
  // Resize events of one window at most this far apart are a live resize,
  // which lasts until this long after the last of them.
  static constexpr double interactiveResizeGap = 0.3;

  explicit QtInputEventFilter(Handler handler, QObject* parent = nullptr, std::shared_ptr<TimeSource> time = nullptr,
                              bool monitoring = true);
  ~QtInputEventFilter() override;

  // Installs or removes the per-event filter; the window state goes on.
  void setMonitoring(bool monitoring);
  bool isMonitoring() const { return monitoring_; }

  // The window-system number of a window (its native id).
  static std::int64_t windowNumber(const QWindow* window);
  // Reports the application's state and the active window as they are now.
  void reportCurrentState();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct WindowState {
    std::optional<QPointF> lastPosition;  // Qt's coordinates, y down
    std::optional<double> lastResizeAt, interactiveResizeUntil;
  };
  void focusWindowChanged(QWindow* window);
  DesktopInputEvent stamped(DesktopInputEvent event);
  void convertMouse(QWindow* window, QEvent* event);
  WindowState& stateOf(QWindow* window);
  void noteResize(QWindow* window);
  bool inInteractiveResize(QWindow* window);
  double now() const;

  Handler handler_;
  std::shared_ptr<TimeSource> time_;
  QPointer<QWindow> focusWindow_;
  std::uint64_t count_ = 0;
  std::map<const QWindow*, WindowState> windows_;
  const QWindow* lastMouseWindow_ = nullptr;
  bool monitoring_ = false;
};

}  // namespace velmora
