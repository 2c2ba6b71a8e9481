#include "Views/Chrome/WindowChromeSupport.h"

#include <QEvent>
#include <QGuiApplication>
#include <QMainWindow>
#include <QPointer>
#include <QScreen>
#include <QToolBar>
#include <QVariant>
#include <QWindow>

#include "App/Chrome/WindowGeometry.h"
#include "Platform/Desktop/WindowManagerState.h"
#include "Platform/Desktop/WindowSystemGeometry.h"
#include "Platform/Queues/MainQueue.h"

namespace velmora::WindowChromeSupport {

namespace {

constexpr const char* identifierProperty = "velmoraWindowIdentifier";
constexpr const char* styleMaskProperty = "velmoraStyleMask";
DispatchQueue* testQueue = nullptr;

// Openbox, and other managers, can drop the above state of a window that is
// mapped again (hidden and shown) while the toolkit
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
  // Translucency is chosen when the native window is made, so it goes first.
  window->setAttribute(Qt::WA_TranslucentBackground, translucent);
  window->setAttribute(Qt::WA_NoSystemBackground, translucent);
  if (!changeFlags) return;
  // A window that has its native window changes it in place. Through
  // QWidget::setWindowFlags it would be unmapped and mapped again: the window
  // manager then puts it in a new frame that sits at the screen's origin
  // until it is placed, the toolkit can read its position at that moment
  // and keep it (no notice follows when the frame ends where the window
  // was), and its next resize drags the window to the screen's corner.
  if (QWindow* handle = window->windowHandle(); handle && handle->handle()) {
    window->overrideWindowFlags(flags);
    handle->setFlags(flags);
    return;
  }
  window->setWindowFlags(flags);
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
