#include "Views/Chrome/WindowChromeSupport.h"

#include <QEvent>
#include <QGuiApplication>
#include <QMainWindow>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QToolBar>
#include <QVariant>
#include <QWindow>

#include "App/Chrome/WindowGeometry.h"
#include "Platform/Desktop/WindowManagerState.h"
#include "Platform/Desktop/WindowSystemGeometry.h"
#include "Platform/Queues/MainQueue.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora::WindowChromeSupport {

namespace {

constexpr const char* identifierProperty = "velmoraWindowIdentifier";
constexpr const char* styleMaskProperty = "velmoraStyleMask";
DispatchQueue* testQueue = nullptr;

// A native window made anew is managed again by the window manager, and the
// toolkit can be told the frame's origin before the frame is placed. The
// server keeps the window where it was put back, but the toolkit's cached
// position stays wrong, and its next resize drags the window there (to the
// screen's corner). The first time that is so, and nothing else has moved
// the window, the cache is set back to the place the window kept.
class ReframedPositionKeeper : public QObject {
 public:
  ReframedPositionKeeper(QWidget* window, QPoint origin) : QObject(window), window_(window), origin_(origin) {
    window->installEventFilter(this);
    if (QWindow* handle = window->windowHandle()) handle->installEventFilter(this);
    QTimer::singleShot(30000, this, [this] { deleteLater(); });
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (window_ && watched == window_->windowHandle() && event->type() == QEvent::Expose) {
      if (!shown_ && window_->windowHandle()->isExposed()) {
        shown_ = true;
        reportPlacement();
      }
      return false;
    }
    if (watched != window_ || event->type() != QEvent::Move) return false;
    const bool cached = window_->geometry().topLeft() == origin_;
    if (!event->spontaneous()) {
      if (!cached) deleteLater();  // the application moved it: its position holds
      return false;
    }
    if (cached) return false;
    const auto server = WindowSystemGeometry::clientOrigin(window_->windowHandle());
    if (!server || *server != origin_) return false;  // the user or the window manager moved it
    QTimer::singleShot(0, this, [this] {
      // Asked again: the window may have been moved since the event came.
      const auto still = window_ ? WindowSystemGeometry::clientOrigin(window_->windowHandle()) : std::nullopt;
      if (still && *still == origin_ && window_->geometry().topLeft() != origin_)
        window_->setGeometry(QRect(origin_, window_->size()));
      deleteLater();  // once is enough: the cache is right from here on
    });
    return false;
  }

 private:
  void reportPlacement() {
    const auto server = WindowSystemGeometry::clientOrigin(window_->windowHandle());
    VelmoraLogger::ui().info(
        "[WindowChrome] restyled window shown x=%d y=%d cachedX=%d cachedY=%d originX=%d originY=%d",
        server ? server->x() : -1, server ? server->y() : -1, window_->geometry().x(), window_->geometry().y(),
        origin_.x(), origin_.y());
  }

  QPointer<QWidget> window_;
  QPoint origin_;
  bool shown_ = false;
};

// Openbox, and other managers, can drop the above state of a window that is
// mapped again (a restyle makes a new native window) while the toolkit
// still holds the stays-on-top flag, so it is asked for again after each map.
class AboveStateKeeper : public QObject {
 public:
  static constexpr const char* name = "velmora-above-state-keeper";

  explicit AboveStateKeeper(QWidget* window) : QObject(window), window_(window) {
    setObjectName(name);
    window->installEventFilter(this);
    follow();
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == window_.data()) {
      if (event->type() == QEvent::WinIdChange || event->type() == QEvent::Show) follow();
      if (event->type() == QEvent::Hide) exposed_ = false;
    } else if (watched == handle_.data() && event->type() == QEvent::Expose) {
      const bool exposed = handle_->isExposed();
      if (exposed && !exposed_ && window_ && window_->windowFlags().testFlag(Qt::WindowStaysOnTopHint))
        WindowManagerState::requestAbove(handle_, true);
      exposed_ = exposed;
    }
    return false;
  }

 private:
  // The native window changes when the window is remade.
  void follow() {
    QWindow* handle = window_ ? window_->windowHandle() : nullptr;
    if (handle == handle_.data()) return;
    if (handle_) handle_->removeEventFilter(this);
    handle_ = handle;
    exposed_ = false;
    if (handle_) handle_->installEventFilter(this);
  }

  QPointer<QWidget> window_;
  QPointer<QWindow> handle_;
  bool exposed_ = false;
};

// Waits for the native window's next map; the work runs once, on the queue.
class ExposeWaiter : public QObject {
 public:
  static constexpr const char* name = "velmora-expose-waiter";

  ExposeWaiter(QWindow* handle, std::function<void()> work) : QObject(handle), work_(std::move(work)) {
    setObjectName(name);
    handle->installEventFilter(this);
  }
  void replace(std::function<void()> work) { work_ = std::move(work); }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Expose || !static_cast<QWindow*>(watched)->isExposed() || !work_) return false;
    watched->removeEventFilter(this);
    queue().async(std::move(work_));
    work_ = nullptr;
    deleteLater();
    return false;
  }

 private:
  std::function<void()> work_;
};

}  // namespace

std::optional<std::string> identifier(const QWidget* window) {
  const QVariant value = window->property(identifierProperty);
  if (!value.isValid()) return std::nullopt;
  return value.toString().toStdString();
}

void setIdentifier(QWidget* window, const std::string& id) {
  window->setProperty(identifierProperty, QString::fromStdString(id));
}

unsigned long styleMask(const QWidget* window) {
  const QVariant value = window->property(styleMaskProperty);
  if (value.isValid()) return value.toULongLong();
  // A window that did not declare its mask: what its flags allow.
  const Qt::WindowFlags flags = window->windowFlags();
  if (flags & Qt::FramelessWindowHint) return 0;
  unsigned long mask = titled | resizable;
  const bool custom = flags & Qt::CustomizeWindowHint;
  if (!custom || (flags & Qt::WindowCloseButtonHint)) mask |= closable;
  if (!custom || (flags & Qt::WindowMinimizeButtonHint)) mask |= miniaturizable;
  return mask;
}

void setStyleMask(QWidget* window, unsigned long mask) { window->setProperty(styleMaskProperty, qulonglong(mask)); }

long level(const QWidget* window) { return window->windowFlags() & Qt::WindowStaysOnTopHint ? 3 : 0; }
bool isOpaque(const QWidget* window) { return !window->testAttribute(Qt::WA_TranslucentBackground); }
bool hasShadow(const QWidget* window) { return !(window->windowFlags() & Qt::NoDropShadowWindowHint); }
bool decorationsHidden(const QWidget* window) { return window->windowFlags() & Qt::FramelessWindowHint; }

QWidget* toolbar(const QWidget* window) { return window->findChild<QToolBar*>(QString(), Qt::FindDirectChildrenOnly); }

void applyLook(QWidget* window, const Look& look) {
  if (look.floating && !window->findChild<QObject*>(AboveStateKeeper::name, Qt::FindDirectChildrenOnly))
    new AboveStateKeeper(window);
  Qt::WindowFlags flags = window->windowFlags();
  flags.setFlag(Qt::FramelessWindowHint, look.frameless);
  flags.setFlag(Qt::WindowStaysOnTopHint, look.floating);
  flags.setFlag(Qt::NoDropShadowWindowHint, !look.shadow);
  const bool translucent = !look.opaque;
  const bool changeFlags = flags != window->windowFlags();
  const bool changeTranslucency = translucent != window->testAttribute(Qt::WA_TranslucentBackground);
  if (!changeFlags && !changeTranslucency) return;
  // The level alone changes in place: a new native window would be placed
  // anew, away from where the window is.
  if (!changeTranslucency && (flags ^ window->windowFlags()) == Qt::WindowStaysOnTopHint && window->windowHandle()) {
    window->overrideWindowFlags(flags);
    window->windowHandle()->setFlags(flags);
    return;
  }
  const bool wasVisible = window->isVisible();
  const QRect geometry = window->geometry();
  // Translucency is chosen when the native window is made, so it goes first
  // and the flag change (which makes a new native window) follows; the
  // styles always change both together.
  window->setAttribute(Qt::WA_TranslucentBackground, translucent);
  window->setAttribute(Qt::WA_NoSystemBackground, translucent);
  if (changeFlags) window->setWindowFlags(flags);
  if (wasVisible) {
    window->setGeometry(geometry);
    window->show();
    if (changeFlags) new ReframedPositionKeeper(window, geometry.topLeft());
  }
}

QWidget* contentView(QWidget* window) {
  if (auto* main = qobject_cast<QMainWindow*>(window)) return main->centralWidget();
  return window;
}

QWidget* frameView(QWidget* window) {
  QWidget* content = contentView(window);
  return content && content != window ? content->parentWidget() : nullptr;
}

double contentHeight(const QWidget* window) { return window->geometry().height(); }

double contentLayoutHeight(QWidget* window) {
  QWidget* content = contentView(window);
  return content && content != window ? content->height() : window->height();
}

void makeKeyAndOrderFront(QWidget* window) {
  window->show();
  window->raise();
  window->activateWindow();
}

QRect currentFrame(const QWidget* window) {
  const QWindow* handle = window->windowHandle();
  if (!window->isWindow() || !handle) return window->frameGeometry();
  if (decorationsHidden(window)) return window->geometry();
  return window->geometry().marginsAdded(handle->frameMargins());
}

QRect placedFrame(const QWidget* window) {
  const QWindow* handle = window->windowHandle();
  if (!window->isWindow() || !handle) return currentFrame(window);
  const QRect frame = currentFrame(window);
  const auto origin = WindowSystemGeometry::clientOrigin(handle);
  if (!origin) return frame;
  return frame.translated(*origin - window->geometry().topLeft());
}

void whenExposed(QWindow* handle, std::function<void()> work) {
  if (!handle) return;
  if (QObject* waiting = handle->findChild<QObject*>(ExposeWaiter::name, Qt::FindDirectChildrenOnly)) {
    static_cast<ExposeWaiter*>(waiting)->replace(std::move(work));
    return;
  }
  new ExposeWaiter(handle, std::move(work));
}

// By the content position: QWidget::move would offset by the stale frame.
void moveFrameTo(QWidget* window, QPoint origin) {
  const QRect content = window->geometry();
  window->setGeometry(content.translated(origin - currentFrame(window).topLeft()));
}

void centre(QWidget* window) {
  QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  moveFrameTo(window,
              WindowGeometry::centredOrigin(currentFrame(window).size(), screen->availableGeometry()).toPoint());
}

std::string className(const QObject* object) { return object ? object->metaObject()->className() : "nil"; }

DispatchQueue& queue() { return testQueue ? *testQueue : MainQueue::shared(); }
void setQueueForTesting(DispatchQueue* q) { testQueue = q; }

}  // namespace velmora::WindowChromeSupport
