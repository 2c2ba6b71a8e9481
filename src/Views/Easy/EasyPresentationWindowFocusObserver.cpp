/*
 * Follows the activation of the window that holds this widget, together with the application's
 * state. update() and the parent, show and native id events lead to attachToCurrentWindow(), which
 * moves the window connections when the window has changed; the application connections are made
 * once and last until destruction. Their signals meet in handleWindowFocusNotification(), which
 * restores the chrome before the focus is read. Reports end in reportFocus(), which drops repeats
 * and calls the callback directly, in the same turn.
 */
#include "Views/Easy/EasyPresentationWindowFocusObserver.h"

#include <QEvent>
#include <QGuiApplication>
#include <QWindow>

#include "Platform/Desktop/QtInputEventFilter.h"
#include "Platform/Storage/UserDefaults.h"
#include "Utilities/VelmoraLogger.h"
#include "Views/Chrome/VelmoraPresentationWindowChrome.h"

namespace velmora {

EasyPresentationWindowFocusObserver::EasyPresentationWindowFocusObserver(QWidget* parent)
    : EasyPresentationWindowFocusObserver(UserDefaults::standard(), parent) {}

// The defaults are kept by reference and read again later, so they must outlive this widget.
EasyPresentationWindowFocusObserver::EasyPresentationWindowFocusObserver(UserDefaults& defaults, QWidget* parent)
    : QWidget(parent), defaults_(defaults) {
  setObjectName("easy-presentation-focus-observer");
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  VelmoraLogger::easyMode().info("[EasyPresentationFocus] observer created branch=makeWidget");
}

// Both sets of connections are cut while the members their handlers use still exist. The count is
// taken before clearing so that the log shows how many there were.
EasyPresentationWindowFocusObserver::~EasyPresentationWindowFocusObserver() {
  removeWindowObservers("deinit");
  const std::size_t count = applicationObservers_.size();
  for (const auto& c : applicationObservers_) QObject::disconnect(c);
  applicationObservers_.clear();
  VelmoraLogger::easyMode().info("[EasyPresentationFocus] removed app observers reason=deinit count=%ld", long(count));
}

bool EasyPresentationWindowFocusObserver::applicationActive() {
  // Inactive, hidden and suspended all count as not active.
  return QGuiApplication::applicationState() == Qt::ApplicationActive;
}

// Read afresh at each use, so a changed setting takes effect the next time the chrome is applied.
bool EasyPresentationWindowFocusObserver::alwaysOnTop() const { return defaults_.boolForKey("alwaysOnTop"); }

// Only a native top-level window that holds the observer counts.
QWidget* EasyPresentationWindowFocusObserver::currentWindow() const {
  QWidget* top = window();
  return top != this && top->windowHandle() ? top : nullptr;
}

long EasyPresentationWindowFocusObserver::observedWindowNumber() const {
  // observedWindow_ turns null by itself when the window is destroyed, and the number is then -1.
  return observedWindow_ ? long(QtInputEventFilter::windowNumber(observedWindow_->windowHandle())) : -1;
}

// The values are stored first because attaching uses them at once, for the chrome and for the
// report. If the window is unchanged, the new flags reach the chrome at the next focus change.
void EasyPresentationWindowFocusObserver::update(bool standardControlsVisible, bool standardTitlebarEnabled,
                                                 Callback onFocusChange) {
  standardControlsVisible_ = standardControlsVisible;
  standardTitlebarEnabled_ = standardTitlebarEnabled;
  onFocusChange_ = std::move(onFocusChange);
  attachToCurrentWindow("updateWidget");
}

bool EasyPresentationWindowFocusObserver::event(QEvent* event) {
  const bool handled = QWidget::event(event);
  // A window without a native handle reads as none, so an attach that came too early is tried
  // again on these later events.
  if (event->type() == QEvent::ParentChange || event->type() == QEvent::Show || event->type() == QEvent::WinIdChange)
    attachToCurrentWindow("viewDidMoveToWindow");
  return handled;
}

void EasyPresentationWindowFocusObserver::attachToCurrentWindow(const std::string& reason) {
  const Logger& log = VelmoraLogger::easyMode();
  QWidget* now = currentWindow();
  // This also holds when both are null, as after the observed window was destroyed and no other
  // took its place; the report then says not key.
  if (now == observedWindow_.data()) {
    log.debug("[EasyPresentationFocus] attach skipped reason=%{public}s branch=same-window windowNumber=%ld", reason,
              observedWindowNumber());
    reportCurrentFocus(reason + "-same-window");
    return;
  }
  // The old connections go before the pointer moves on, so the list never mixes connections to two
  // windows.
  removeWindowObservers(reason + "-window-changed");
  observedWindow_ = now;
  // Done before the check for no window, so that application changes are followed even while there
  // is nothing to attach to.
  installApplicationObserversIfNeeded(reason);
  if (!now) {
    log.info("[EasyPresentationFocus] attach branch=no-window reason=%{public}s", reason);
    reportFocus(false, applicationActive(), reason + "-no-window");
    return;
  }
  // The chrome comes before the report below, so the callback runs with it already applied.
  VelmoraPresentationWindowChrome::apply(now, "EasyPresentationFocus-" + reason + "-attach", alwaysOnTop(),
                                         standardControlsVisible_, standardTitlebarEnabled_);
  // On X11 a window's main and key states are one: its activation.
  QWindow* handle = now->windowHandle();
  QPointer<EasyPresentationWindowFocusObserver> weak(this);
  // activeChanged carries no state, so each of the two slots asks the handle and acts on one
  // outcome, with its own reason. The raw handle is usable here because it is the sender of the
  // signal.
  windowObservers_.push_back(connect(handle, &QWindow::activeChanged, this, [weak, handle] {
    if (weak && handle->isActive()) weak->handleWindowFocusNotification("window-didBecomeKey");
  }));
  windowObservers_.push_back(connect(handle, &QWindow::activeChanged, this, [weak, handle] {
    if (weak && !handle->isActive()) weak->handleWindowFocusNotification("window-didResignKey");
  }));
  log.info("[EasyPresentationFocus] attach branch=installed reason=%{public}s standardControlsVisible=%{bool}d "
           "standardTitlebarEnabled=%{bool}d windowNumber=%ld isKey=%{bool}d observerCount=%ld",
           reason, standardControlsVisible_, standardTitlebarEnabled_, observedWindowNumber(), handle->isActive(),
           long(windowObservers_.size()));
  reportCurrentFocus(reason + "-installed");
}

void EasyPresentationWindowFocusObserver::removeWindowObservers(const std::string& reason) {
  if (windowObservers_.empty()) {
    VelmoraLogger::easyMode().debug("[EasyPresentationFocus] remove skipped reason=%{public}s branch=no-observers",
                                    reason);
    return;
  }
  for (const auto& c : windowObservers_) QObject::disconnect(c);
  VelmoraLogger::easyMode().info("[EasyPresentationFocus] removed observers reason=%{public}s count=%ld", reason,
                                 long(windowObservers_.size()));
  windowObservers_.clear();
}

// Attaching to another window comes through here again; without the check below, each state change
// would be handled twice.
void EasyPresentationWindowFocusObserver::installApplicationObserversIfNeeded(const std::string& reason) {
  if (!applicationObservers_.empty()) {
    VelmoraLogger::easyMode().debug(
        "[EasyPresentationFocus] app observers skipped reason=%{public}s branch=already-installed", reason);
    return;
  }
  auto* app = qGuiApp;
  // With no application object the list stays empty, so a later attach to another window tries
  // again.
  if (!app) return;
  QPointer<EasyPresentationWindowFocusObserver> weak(this);
  applicationObservers_.push_back(
      connect(app, &QGuiApplication::applicationStateChanged, this, [weak](Qt::ApplicationState state) {
        if (weak && state == Qt::ApplicationActive) weak->handleWindowFocusNotification("app-didBecomeActive");
      }));
  applicationObservers_.push_back(
      connect(app, &QGuiApplication::applicationStateChanged, this, [weak](Qt::ApplicationState state) {
        // Going from inactive to hidden lands here twice. The chrome is reapplied both times, but
        // the second report is dropped as unchanged.
        if (weak && state != Qt::ApplicationActive) weak->handleWindowFocusNotification("app-didResignActive");
      }));
  VelmoraLogger::easyMode().info(
      "[EasyPresentationFocus] app observers installed reason=%{public}s observerCount=%ld appActive=%{bool}d", reason,
      long(applicationObservers_.size()), applicationActive());
}

// The chrome is reapplied even if the focus turns out unchanged, since repeats are only filtered
// afterwards in reportFocus().
void EasyPresentationWindowFocusObserver::handleWindowFocusNotification(const std::string& reason) {
  if (observedWindow_)
    VelmoraPresentationWindowChrome::reapplyAfterSystemChromeUpdate(observedWindow_, "EasyPresentationFocus-" + reason,
                                                                    alwaysOnTop(), standardControlsVisible_,
                                                                    standardTitlebarEnabled_);
  reportCurrentFocus(reason);
}

void EasyPresentationWindowFocusObserver::reportCurrentFocus(const std::string& reason) {
  // The window may have been destroyed, or have lost its native handle, since the attach.
  if (observedWindow_ && observedWindow_->windowHandle()) {
    reportFocus(observedWindow_->windowHandle()->isActive(), applicationActive(), reason);
    return;
  }
  VelmoraLogger::easyMode().info("[EasyPresentationFocus] current focus branch=no-observed-window reason=%{public}s",
                                 reason);
  reportFocus(false, applicationActive(), reason + "-no-observed-window");
}

void EasyPresentationWindowFocusObserver::reportFocus(bool isKey, bool isApplicationActive, const std::string& reason) {
  const Logger& log = VelmoraLogger::easyMode();
  const std::pair<bool, bool> state{isKey, isApplicationActive};
  // An empty optional equals no pair, so the first state is always reported. If window and
  // application become active together, whichever signal comes second finds the same pair and
  // stops here.
  if (lastReportedState_ == state) {
    log.debug(
        "[EasyPresentationFocus] focus unchanged reason=%{public}s appActive=%{bool}d isKey=%{bool}d windowNumber=%ld",
        reason, isApplicationActive, isKey, observedWindowNumber());
    return;
  }
  // Stored before the callback runs, so a callback that leads back here with the same state ends
  // at the check above instead of recursing.
  lastReportedState_ = state;
  log.info(
      "[EasyPresentationFocus] focus reported reason=%{public}s appActive=%{bool}d isKey=%{bool}d windowNumber=%ld",
      reason, isApplicationActive, isKey, observedWindowNumber());
  if (onFocusChange_) {
    onFocusChange_(isKey, isApplicationActive, reason);
  } else {
    log.info("[EasyPresentationFocus] callback skipped reason=%{public}s branch=no-callback appActive=%{bool}d "
             "isKey=%{bool}d",
             reason, isApplicationActive, isKey);
  }
}

}  // namespace velmora
