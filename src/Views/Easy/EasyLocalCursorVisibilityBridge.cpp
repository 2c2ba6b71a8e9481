/*
 * Hides the desktop cursor while three conditions hold together: the setting asks for it, the
 * pointer is inside the parent widget and the host window is active. Events of the parent and of
 * the bridge itself refresh the stored window and the inside flag, then evaluate() weighs the
 * conditions and calls hide or reveal. The hidden flag keeps hide and unhide in pairs, so a path
 * may ask for either again without harm.
 */
#include "Views/Easy/EasyLocalCursorVisibilityBridge.h"

#include <QEvent>
#include <QGraphicsProxyWidget>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QWindow>

#include "Platform/Desktop/CursorVisibility.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

EasyLocalCursorVisibilityBridge::EasyLocalCursorVisibilityBridge(QWidget* parent)
    : EasyLocalCursorVisibilityBridge(CursorVisibility::system(), parent) {}

EasyLocalCursorVisibilityBridge::EasyLocalCursorVisibilityBridge(CursorVisibility& cursor, QWidget* parent)
    : QWidget(parent), cursor_(cursor) {
  setObjectName("easy-local-cursor-bridge");
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  setFocusPolicy(Qt::NoFocus);
  // Being transparent, the bridge sees the pointer through its surface.
  surface_ = parent;
  if (parent) parent->installEventFilter(this);
}

EasyLocalCursorVisibilityBridge::~EasyLocalCursorVisibilityBridge() {
  removeWindowObservers();
  // The flag that remembers an owed unhide dies with the object, so the debt is settled here.
  revealLocalCursor("deinit");
  if (surface_) surface_->removeEventFilter(this);
}

// Climbs from a widget embedded in a graphics scene to the first view showing that scene and
// starts again from there; the first top level without a proxy supplies the handle. The result is
// null when the scene has no view or the top level has no native handle yet.
QWindow* EasyLocalCursorVisibilityBridge::hostWindow(const QWidget* widget) {
  // Bounded: each step leaves one level of embedding.
  for (int depth = 0; widget && depth < 8; ++depth) {
    const QWidget* top = widget->window();
    if (QGraphicsProxyWidget* proxy = top->graphicsProxyWidget()) {
      const QList<QGraphicsView*> views = proxy->scene() ? proxy->scene()->views() : QList<QGraphicsView*>();
      widget = views.isEmpty() ? nullptr : views.first();
      continue;
    }
    return top->windowHandle();
  }
  return nullptr;
}

void EasyLocalCursorVisibilityBridge::update(bool hideCursor) {
  setHideCursor(hideCursor);
  // Needed when the setting is unchanged, since setHideCursor() then returns early; after a real
  // change it is a second pass that finds nothing left to do.
  evaluate("update");
}

void EasyLocalCursorVisibilityBridge::setHideCursor(bool hideCursor) {
  if (hideCursor == hideCursor_) return;
  hideCursor_ = hideCursor;
  VelmoraLogger::easyMode().info("[EasyCursor] hideCursor updated enabled=%{bool}d", hideCursor_);
  evaluate("setting-changed");
}

bool EasyLocalCursorVisibilityBridge::hideConditionHolds() const {
  return hideCursor_ && isMouseInside_ && observedWindow_ && observedWindow_->isActive();
}

void EasyLocalCursorVisibilityBridge::evaluate(const std::string& reason) {
  if (hideConditionHolds()) hideLocalCursor(reason);
  else revealLocalCursor(reason);
}

void EasyLocalCursorVisibilityBridge::hideLocalCursor(const std::string& reason) {
  if (isCursorHiddenByView_) return;
  cursor_.hide();
  isCursorHiddenByView_ = true;
  VelmoraLogger::easyMode().info("[EasyCursor] local cursor hidden reason=%s", reason);
}

void EasyLocalCursorVisibilityBridge::revealLocalCursor(const std::string& reason) {
  if (!isCursorHiddenByView_) return;
  cursor_.unhide();
  isCursorHiddenByView_ = false;
  VelmoraLogger::easyMode().info("[EasyCursor] local cursor restored reason=%s", reason);
}

void EasyLocalCursorVisibilityBridge::removeWindowObservers() {
  QObject::disconnect(activeObserver_);
  activeObserver_ = {};
}

// A hidden bridge counts as out of its window: it never hides the cursor.
void EasyLocalCursorVisibilityBridge::checkWindow() {
  QWindow* now = isVisible() ? hostWindow(this) : nullptr;
  // Comparing windows is not enough: the same window without a live connection, or no window with
  // a connection left over, must also go through the reconnect below.
  if (now == observedWindow_ && (now != nullptr) == bool(activeObserver_)) return;
  removeWindowObservers();
  observedWindow_ = now;
  if (now) {
    activeObserver_ = connect(now, &QWindow::activeChanged, this, [this] {
      if (!observedWindow_) return;
      evaluate(observedWindow_->isActive() ? "window-became-key" : "window-resigned-key");
    });
  }
  evaluate("viewDidMoveToWindow");
}

bool EasyLocalCursorVisibilityBridge::event(QEvent* event) {
  const bool handled = QWidget::event(event);
  switch (event->type()) {
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::ParentChange:
    case QEvent::WinIdChange: checkWindow(); break;
    default: break;
  }
  return handled;
}

bool EasyLocalCursorVisibilityBridge::eventFilter(QObject* watched, QEvent* event) {
  if (watched != surface_) return false;
  const QEvent::Type type = event->type();
  if (type != QEvent::Enter && type != QEvent::Leave) {
    if (type == QEvent::Show || type == QEvent::Hide) checkWindow();
    // The filter only watches; returning false lets the surface handle its own events as usual.
    return false;
  }
  // The active state read below must be that of the window the surface is in now, so the stored
  // window is brought up to date first.
  checkWindow();
  // Entry and exit count only while the window is active, like the
  // tracking of a key window; becoming active again re-checks.
  if (!observedWindow_ || !observedWindow_->isActive()) return false;
  if (type == QEvent::Enter) {
    isMouseInside_ = true;
    evaluate("mouse-entered");
  } else {
    isMouseInside_ = false;
    revealLocalCursor("mouse-exited");
  }
  return false;
}

}  // namespace velmora
