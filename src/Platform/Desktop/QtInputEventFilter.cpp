/*
 * Turns Qt's events into DesktopInputEvents and hands them to one handler on the spot. Input
 * arrives through eventFilter, which sends mouse and wheel events to convertMouse and builds key
 * events itself, while focus and application changes come through signals. Each report passes
 * through stamped, so all share one running number. State kept per window supplies the mouse
 * deltas and the live-resize flag, and is dropped when the window dies or monitoring stops.
 */
#include "Platform/Desktop/QtInputEventFilter.h"

#include <QPointingDevice>

#include <QCursor>
#include <QGuiApplication>
#include <QInputMethodQueryEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <chrono>

namespace velmora {

namespace {

// Whether the focus object accepts text, as Qt's input methods ask it.
bool focusTakesText() {
  QObject* focus = QGuiApplication::focusObject();
  if (!focus) return false;
  QInputMethodQueryEvent query(Qt::ImEnabled);
  // Delivered synchronously, so the focus object's answer is already in query when this returns.
  QCoreApplication::sendEvent(focus, &query);
  return query.value(Qt::ImEnabled).toBool();
}

}  // namespace

QtInputEventFilter::QtInputEventFilter(Handler handler, QObject* parent, std::shared_ptr<TimeSource> time,
                                       bool monitoring)
    : QObject(parent), handler_(std::move(handler)), time_(time ? std::move(time) : TimeSource::system()) {
  setMonitoring(monitoring);
  if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    // Adopted without a report; reportCurrentState is what tells the handler about a window that
    // was active before this object existed.
    focusWindow_ = QGuiApplication::focusWindow();
    connect(gui, &QGuiApplication::focusWindowChanged, this, &QtInputEventFilter::focusWindowChanged);
    connect(gui, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
      handler_(stamped(DesktopInputEvent::state(state == Qt::ApplicationActive
                                                    ? DesktopInputEvent::Kind::applicationActivated
                                                    : DesktopInputEvent::Kind::applicationDeactivated)));
    });
  }
}

// Takes the filter off the application; the signal connections end with the QObject base.
QtInputEventFilter::~QtInputEventFilter() { setMonitoring(false); }

void QtInputEventFilter::setMonitoring(bool monitoring) {
  // Without an application object there is nothing to install on, and monitoring_ keeps its old
  // value.
  if (monitoring == monitoring_ || !qApp) return;
  monitoring_ = monitoring;
  if (monitoring) {
    qApp->installEventFilter(this);
    // The first move is measured from where the pointer is now.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
      const QPoint global = QCursor::pos();
      if (QWindow* under = QGuiApplication::topLevelAt(global)) {
        // Also creates the window's entry, so its first move already has a delta.
        stateOf(under).lastPosition = under->mapFromGlobal(QPointF(global));
        lastMouseWindow_ = under;
      }
    }
    return;
  }
  qApp->removeEventFilter(this);
  // A later move must not be measured from where the pointer was before.
  windows_.clear();
  lastMouseWindow_ = nullptr;
}

// A null window gives -1. winId can create the native window if it does not exist yet.
std::int64_t QtInputEventFilter::windowNumber(const QWindow* window) {
  return window ? static_cast<std::int64_t>(window->winId()) : -1;
}

DesktopInputEvent QtInputEventFilter::stamped(DesktopInputEvent event) {
  // The first event gets 1; state changes and input count in the same sequence.
  event.number = ++count_;
  return event;
}

void QtInputEventFilter::reportCurrentState() {
  using Kind = DesktopInputEvent::Kind;
  const bool active = QGuiApplication::applicationState() == Qt::ApplicationActive;
  handler_(stamped(DesktopInputEvent::state(active ? Kind::applicationActivated : Kind::applicationDeactivated)));
  // Sent after the application's state, and left out when no window is active.
  if (focusWindow_) handler_(stamped(DesktopInputEvent::state(Kind::windowActivated, windowNumber(focusWindow_))));
}

void QtInputEventFilter::focusWindowChanged(QWindow* window) {
  using Kind = DesktopInputEvent::Kind;
  if (window == focusWindow_) return;
  // The old window's deactivation goes out before the new one's activation. focusWindow_ is a
  // QPointer, so a window already destroyed reads as null and gets no deactivation.
  if (focusWindow_) handler_(stamped(DesktopInputEvent::state(Kind::windowDeactivated, windowNumber(focusWindow_))));
  focusWindow_ = window;
  if (window) handler_(stamped(DesktopInputEvent::state(Kind::windowActivated, windowNumber(window))));
}

// Serves only the resize timing, where just differences matter; mouse events carry Qt's own
// timestamp instead.
double QtInputEventFilter::now() const {
  return std::chrono::duration<double>(time_->now().time_since_epoch()).count();
}

QtInputEventFilter::WindowState& QtInputEventFilter::stateOf(QWindow* window) {
  auto it = windows_.find(window);
  if (it != windows_.end()) return it->second;
  // The pointer serves only as a key here, as the window is already being torn down. Without this
  // cleanup, a new window at the same address would inherit the old one's position and resize
  // times.
  connect(window, &QObject::destroyed, this, [this, window] {
    windows_.erase(window);
    if (lastMouseWindow_ == window) lastMouseWindow_ = nullptr;
  });
  return windows_[window];
}

void QtInputEventFilter::noteResize(QWindow* window) {
  WindowState& state = stateOf(window);
  const double t = now();
  // One resize alone does not count as live. Resizes at 10.0 and 10.2 s are 0.2 apart, within the
  // 0.3 gap, so the live resize lasts until 10.5; another at 12.0 only updates lastResizeAt.
  if (state.lastResizeAt && t - *state.lastResizeAt <= interactiveResizeGap)
    state.interactiveResizeUntil = t + interactiveResizeGap;
  state.lastResizeAt = t;
}

bool QtInputEventFilter::inInteractiveResize(QWindow* window) {
  // Looks the window up without stateOf, so that asking creates no entry.
  auto it = windows_.find(window);
  return it != windows_.end() && it->second.interactiveResizeUntil && now() <= *it->second.interactiveResizeUntil;
}

void QtInputEventFilter::convertMouse(QWindow* window, QEvent* event) {
  using Kind = DesktopInputEvent::Kind;
  const auto type = event->type();
  // Mouse and wheel events both derive from QSinglePointEvent, and eventFilter passes only those,
  // so the cast holds for each type that arrives.
  auto* input = static_cast<QSinglePointEvent*>(event);
  const QPointF position = input->position();
  DesktopInputEvent converted;
  converted.window = windowNumber(window);
  converted.type = static_cast<int>(type);
  // Qt counts in milliseconds.
  converted.timestamp = static_cast<double>(input->timestamp()) / 1000.0;
  converted.locationX = position.x();
  // Flips the axis: in a window 600 high, Qt's y of 100 becomes 500.
  converted.locationY = window->height() - position.y();
  converted.windowInInteractiveResize = inInteractiveResize(window);
  WindowState& state = stateOf(window);
  if (type == QEvent::Wheel) {
    auto* wheel = static_cast<QWheelEvent*>(event);
    converted.kind = Kind::scrollWheel;
    const QPoint pixels = wheel->pixelDelta();
    // The xcb platform often gives a touchpad's scrolling as angles only.
    const bool touchpad =
        wheel->pointingDevice() && wheel->pointingDevice()->type() == QInputDevice::DeviceType::TouchPad;
    converted.hasPreciseScrollingDeltas = !pixels.isNull() || touchpad;
    // Pixel deltas win when present. Otherwise an angle of 120 becomes 15 points on a touchpad
    // (120 / 8) or 1 line on a wheel (120 / 120).
    const QPointF delta = !pixels.isNull() ? QPointF(pixels)
                          : touchpad       ? QPointF(wheel->angleDelta()) / touchpadAnglePerPoint
                                           : QPointF(wheel->angleDelta()) / wheelAnglePerNotch;
    converted.scrollingDeltaX = scrollDeltaSign * delta.x();
    converted.scrollingDeltaY = scrollDeltaSign * delta.y();
    // Momentum sets momentumPhase and leaves phase at 0; a wheel that reports no phase leaves both
    // at 0.
    switch (wheel->phase()) {
      case Qt::ScrollBegin: converted.phase = DesktopInputEvent::phaseBegan; break;
      case Qt::ScrollUpdate: converted.phase = DesktopInputEvent::phaseChanged; break;
      case Qt::ScrollEnd: converted.phase = DesktopInputEvent::phaseEnded; break;
      case Qt::ScrollMomentum: converted.momentumPhase = DesktopInputEvent::phaseChanged; break;
      default: break;
    }
  } else {
    auto* mouse = static_cast<QMouseEvent*>(event);
    const Qt::MouseButton button = mouse->button();
    // Qt sends a double click in place of the second press, so it must count as a press or that
    // button-down would be lost.
    const bool press = type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick;
    if (type == QEvent::MouseMove) {
      // A move has no button of its own, so the held ones decide; with several held, left comes
      // before right and right before the rest.
      const Qt::MouseButtons held = mouse->buttons();
      converted.kind = held & Qt::LeftButton    ? Kind::leftMouseDragged
                       : held & Qt::RightButton ? Kind::rightMouseDragged
                       : held                   ? Kind::otherMouseDragged
                                                : Kind::mouseMoved;
    } else if (button == Qt::LeftButton) {
      converted.kind = press ? Kind::leftMouseDown : Kind::leftMouseUp;
    } else if (button == Qt::RightButton) {
      converted.kind = press ? Kind::rightMouseDown : Kind::rightMouseUp;
    } else {
      converted.kind = press ? Kind::otherMouseDown : Kind::otherMouseUp;
    }
    // Qt gives no deltas; a window's first event has none.
    if (lastMouseWindow_ == window && state.lastPosition) {
      // Going from (10, 20) to (14, 17) gives 4 and -3, still in Qt's downward y.
      converted.deltaX = position.x() - state.lastPosition->x();
      converted.deltaY = position.y() - state.lastPosition->y();
    }
    // Presses and releases move this reference point too; wheel events neither read nor change it.
    state.lastPosition = position;
    lastMouseWindow_ = window;
  }
  // The handler's answer is dropped, so it cannot hold back a mouse or wheel event.
  handler_(stamped(converted));
}

bool QtInputEventFilter::eventFilter(QObject* watched, QEvent* event) {
  const auto type = event->type();
  // Qt hands an input event to the window first and then along the widget
  // chain; the window's delivery is the one that counts.
  if (!watched->isWindowType()) return false;
  auto* target = static_cast<QWindow*>(watched);
  switch (type) {
    // Only timed here; the window still receives its resize.
    case QEvent::Resize: noteResize(target); return false;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel: convertMouse(target, event); return false;
    default: break;
  }
  if (type != QEvent::KeyPress && type != QEvent::KeyRelease) return false;
  auto* key = static_cast<QKeyEvent*>(event);
  auto* window = static_cast<QWindow*>(watched);
  DesktopInputEvent converted = DesktopInputEvent::key(
      type == QEvent::KeyPress ? DesktopInputEvent::Kind::keyDown : DesktopInputEvent::Kind::keyUp,
      key->nativeScanCode(), windowNumber(window), key->isAutoRepeat());
  // The focus object is asked only if this window has the focus, since its answer would say
  // nothing about another window.
  converted.focusTakesText = window == QGuiApplication::focusWindow() && focusTakesText();
  converted.type = static_cast<int>(type);
  // True stops the event here, before the window sees it; false lets Qt deliver it.
  return handler_(stamped(converted));
}

}  // namespace velmora
