#include "Views/Easy/EasyWindowFrameTracker.h"

#include <QApplication>
#include <QMouseEvent>
#include <QMoveEvent>
#include <QResizeEvent>
#include <QWidget>
#include <QWindow>
#include <algorithm>

#include "Platform/Desktop/WindowSystemGeometry.h"
#include "Platform/Queues/DispatchQueue.h"

namespace velmora {

EasyWindowFrameTracker::EasyWindowFrameTracker(DispatchQueue& queue, Listener& listener)
    : queue_(queue), listener_(listener) {}

EasyWindowFrameTracker::~EasyWindowFrameTracker() { stop(); }

void EasyWindowFrameTracker::track(QWidget* window) {
  stop();
  window_ = window;
  settledSize_ = window ? window->size() : QSize();
  if (!window) return;
  // One application-wide filter sees the window's own events, its native
  // window's and the mouse events of everything in it.
  if (qApp) {
    qApp->installEventFilter(this);
    filterInstalled_ = true;
  }
  // The window system may still be placing a window that was just shown.
  openGrace();
  // Activated before it was tracked (a window remade for a restyle is
  // tracked again once shown, and the window manager may focus it first):
  // no activation will follow to say so.
  if (window->isActiveWindow()) listener_.activated();
}

void EasyWindowFrameTracker::stop() {
  if (filterInstalled_ && qApp) qApp->removeEventFilter(this);
  filterInstalled_ = false;
  requestedSizes_.clear();
  requestedPositions_.clear();
  configureWasRequested_ = false;
  awaitingPlacement_ = false;
  resizing_ = false;
  window_ = nullptr;
}

// --- Geometry ---

QSizeF EasyWindowFrameTracker::contentSize() const {
  return window_ ? QSizeF(window_->geometry().size()) : QSizeF(0, 0);
}

QPoint EasyWindowFrameTracker::decorationOffset() const {
  if (!window_ || window_->windowFlags().testFlag(Qt::FramelessWindowHint)) return {};
  return window_->geometry().topLeft() - window_->frameGeometry().topLeft();
}

QRectF EasyWindowFrameTracker::frame() const {
  if (!window_) return {};
  // The toolkit's cached origin of a window made anew can lag behind where
  // the window system has it; a corner test against it would miss.
  const QRect content = window_->geometry();
  const QPoint origin = WindowSystemGeometry::clientOrigin(window_->windowHandle()).value_or(content.topLeft());
  return QRectF(QRect(origin - decorationOffset(), content.size() + frameExtra().toSize()));
}

QSizeF EasyWindowFrameTracker::frameExtra() const {
  // Right after the chrome removed the decorations the window system may
  // still report the old ones for a while.
  if (!window_ || window_->windowFlags().testFlag(Qt::FramelessWindowHint)) return QSizeF(0, 0);
  const QSize extra = window_->frameGeometry().size() - window_->geometry().size();
  return {double(std::max(extra.width(), 0)), double(std::max(extra.height(), 0))};
}

void EasyWindowFrameTracker::setFrame(const QRectF& target) {
  if (!window_) return;
  openGrace();
  const QSizeF extra = frameExtra();
  const QPoint offset = decorationOffset();
  settingFrame_ = true;
  window_->setGeometry(qRound(target.x()) + offset.x(), qRound(target.y()) + offset.y(),
                       std::max(qRound(target.width() - extra.width()), 1),
                       std::max(qRound(target.height() - extra.height()), 1));
  settingFrame_ = false;
}

void EasyWindowFrameTracker::openGrace() { graceUntil_ = std::max(graceUntil_, queue_.now() + programmaticGrace); }

bool EasyWindowFrameTracker::isInGrace() const { return queue_.now() < graceUntil_; }

// --- Events ---

bool EasyWindowFrameTracker::eventFilter(QObject* watched, QEvent* event) {
  if (!window_) return false;
  if (watched == static_cast<QObject*>(window_->windowHandle())) {
    nativeWindowEvent(event);
    return false;
  }
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseMove:
    case QEvent::MouseButtonRelease: {
      auto* target = qobject_cast<QWidget*>(watched);
      if (!target || target->window() != window_.data()) return false;
      return listener_.mouseEvent(static_cast<QMouseEvent*>(event));
    }
    default: break;
  }
  if (watched == window_.data()) windowEvent(event);
  return false;
}

// Every size the window system gives the window reaches its native window
// first; the widget hears of it only when its own size differs.
void EasyWindowFrameTracker::nativeWindowEvent(QEvent* event) {
  // A window remade for a restyle can keep the toolkit's focus while its
  // widget was deactivated with the old native window; the native window's
  // focus arriving then changes nothing, so no activation would follow.
  if (event->type() == QEvent::Expose || event->type() == QEvent::FocusIn) {
    QWindow* handle = window_->windowHandle();
    if (handle && handle->isExposed() && handle->isActive() && !window_->isActiveWindow())
      QApplication::setActiveWindow(window_);
  }
  if (event->type() == QEvent::Resize)
    configureWasRequested_ = takeRequested(requestedSizes_, static_cast<QResizeEvent*>(event)->size());
  if (event->type() == QEvent::Expose && window_->windowHandle()->isExposed() && awaitingPlacement_) {
    // Mapped: the window manager has placed it; what it still sends soon after is its own too.
    awaitingPlacement_ = false;
    openGrace();
    // Mapped again after a restyle, the window can come back at the size it
    // had before the last one Velmora gave it, or one the window manager
    // chose, which the native window may already count as its own.
    WindowSystemGeometry::reassertClientSize(window_->windowHandle(), window_->size());
  }
}

void EasyWindowFrameTracker::windowEvent(QEvent* event) {
  switch (event->type()) {
    case QEvent::Show:
      // Where the window manager puts the window before it maps it is not
      // the user's choice.
      awaitingPlacement_ = true;
      openGrace();
      break;
    case QEvent::Move: {
      const QPoint position = static_cast<QMoveEvent*>(event)->pos();
      if (!event->spontaneous()) {
        // Velmora's own code placed it.
        noteRequested(requestedPositions_, position);
      } else if (!takeRequested(requestedPositions_, position) && !awaitingPlacement_ && !resizing_ && !settingFrame_ &&
                 !isInGrace()) {
        listener_.moved();
      }
      break;
    }
    case QEvent::Resize: {
      const auto* resize = static_cast<QResizeEvent*>(event);
      if (!event->spontaneous()) {
        // Velmora's own code sized the window; the window system confirms it later.
        noteRequested(requestedSizes_, resize->size());
        listener_.frameChanged();
      } else if (configureWasRequested_ || settingFrame_ || resizing_ || !window_->isVisible()) {
        listener_.frameChanged();
      } else if (awaitingPlacement_) {
        listener_.placed(settledSize_);
      } else {
        listener_.resized(settledSize_.isValid() ? settledSize_ : resize->oldSize());
      }
      configureWasRequested_ = false;
      if (window_) settledSize_ = window_->size();
      break;
    }
    case QEvent::WindowActivate: listener_.activated(); break;
    case QEvent::WindowDeactivate: listener_.deactivated(); break;
    default: break;
  }
}

template <typename T>
void EasyWindowFrameTracker::noteRequested(std::vector<T>& requests, T value) {
  // A few are enough: the window system confirms them in order, and quickly.
  constexpr std::size_t kept = 16;
  if (requests.size() == kept) requests.erase(requests.begin());
  requests.push_back(value);
}

template <typename T>
bool EasyWindowFrameTracker::takeRequested(std::vector<T>& requests, T value) {
  const auto found = std::find(requests.begin(), requests.end(), value);
  if (found == requests.end()) return false;
  // The ones asked for before it were overtaken by it.
  requests.erase(requests.begin(), found + 1);
  return true;
}

}  // namespace velmora
