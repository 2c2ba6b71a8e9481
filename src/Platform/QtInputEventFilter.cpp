/*
 * Feeds one handler with key, window and application-state events, numbered in a single sequence.
 * Keys arrive through the application-wide event filter, the other changes through
 * QGuiApplication's signals. The handler runs synchronously inside Qt's delivery, and its answer
 * matters only for keys, where it decides whether delivery goes on.
 */
#include "Platform/QtInputEventFilter.h"

#include <QGuiApplication>
#include <QInputMethodQueryEvent>
#include <QKeyEvent>

namespace velmora {

namespace {

// Whether the focus object accepts text, as Qt's input methods ask it.
bool focusTakesText() {
  QObject* focus = QGuiApplication::focusObject();
  if (!focus) return false;
  // Sent synchronously, so the answer is in the query on return; an object that leaves it
  // unanswered yields an invalid value, which reads as false.
  QInputMethodQueryEvent query(Qt::ImEnabled);
  QCoreApplication::sendEvent(focus, &query);
  return query.value(Qt::ImEnabled).toBool();
}

}  // namespace

QtInputEventFilter::QtInputEventFilter(Handler handler, QObject* parent) : QObject(parent), handler_(std::move(handler)) {
  qApp->installEventFilter(this);
  if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    // Taken without a report, so that later changes have a window to compare against;
    // reportCurrentState announces it on request.
    focusWindow_ = QGuiApplication::focusWindow();
    connect(gui, &QGuiApplication::focusWindowChanged, this, &QtInputEventFilter::focusWindowChanged);
    connect(gui, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
      handler_(stamped(DesktopInputEvent::state(state == Qt::ApplicationActive ? DesktopInputEvent::Kind::applicationActivated
                                                                                : DesktopInputEvent::Kind::applicationDeactivated)));
    });
  }
}

QtInputEventFilter::~QtInputEventFilter() {
  // The application object may already be gone when this filter is destroyed.
  if (qApp) qApp->removeEventFilter(this);
}

std::int64_t QtInputEventFilter::windowNumber(const QWindow* window) {
  // Asking for winId creates the native window if it does not exist yet.
  return window ? static_cast<std::int64_t>(window->winId()) : -1;
}

DesktopInputEvent QtInputEventFilter::stamped(DesktopInputEvent event) {
  // Incremented before use, so the first event is number 1.
  event.number = ++count_;
  return event;
}

void QtInputEventFilter::reportCurrentState() {
  using Kind = DesktopInputEvent::Kind;
  const bool active = QGuiApplication::applicationState() == Qt::ApplicationActive;
  handler_(stamped(DesktopInputEvent::state(active ? Kind::applicationActivated : Kind::applicationDeactivated)));
  if (focusWindow_) handler_(stamped(DesktopInputEvent::state(Kind::windowActivated, windowNumber(focusWindow_))));
}

void QtInputEventFilter::focusWindowChanged(QWindow* window) {
  using Kind = DesktopInputEvent::Kind;
  if (window == focusWindow_) return;
  // The old window's deactivation goes out before the new one's activation. If the old window has
  // been destroyed, the QPointer is null and no deactivation is sent.
  if (focusWindow_) handler_(stamped(DesktopInputEvent::state(Kind::windowDeactivated, windowNumber(focusWindow_))));
  focusWindow_ = window;
  if (window) handler_(stamped(DesktopInputEvent::state(Kind::windowActivated, windowNumber(window))));
}

bool QtInputEventFilter::eventFilter(QObject* watched, QEvent* event) {
  const auto type = event->type();
  // Qt hands a key event to the window first and then along the widget
  // chain; the window's delivery is the one that counts.
  if ((type != QEvent::KeyPress && type != QEvent::KeyRelease) || !watched->isWindowType()) return false;
  auto* key = static_cast<QKeyEvent*>(event);
  auto* window = static_cast<QWindow*>(watched);
  DesktopInputEvent converted = DesktopInputEvent::key(
      type == QEvent::KeyPress ? DesktopInputEvent::Kind::keyDown : DesktopInputEvent::Kind::keyUp, key->nativeScanCode(),
      windowNumber(window), key->isAutoRepeat());
  // The focus object belongs to the focus window, so it is asked only when the key went to that
  // window.
  converted.focusTakesText = window == QGuiApplication::focusWindow() && focusTakesText();
  converted.type = static_cast<int>(type);
  // Returning true makes Qt stop delivering the key.
  return handler_(stamped(converted));
}

}  // namespace velmora
