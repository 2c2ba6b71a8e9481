/*
 * Keeps one toolbar panel placed above or below a host window and shows, hides and moves it as
 * that window changes. attachHostWindow sets the host and its observers; update carries the wanted
 * state and builds, fills, sizes, places and shows the panel. After that, host events arriving
 * through eventFilter, hostStateChanged and the frame notification reposition the panel without
 * another update. The wish to be visible is kept apart from actual visibility, so a panel hidden
 * with a minimised host can return with it. The controller also moves the host during toolbar
 * drags, runs its close, minimise and zoom actions, and passes Tab between the host and up to two
 * panels.
 */
#include "Views/Easy/EasyFloatingToolbarPanelController.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <any>

#include "Bluetooth/InputSurfaceDiagnostics.h"
#include "Platform/Desktop/QtInputEventFilter.h"
#include "Platform/Desktop/WindowSystemGeometry.h"
#include "Utilities/VelmoraLogger.h"
#include "Views/Easy/EasyAutomationToolbar.h"
#include "Views/Easy/EasyFloatingPanelPlacement.h"
#include "Views/Easy/EasyFloatingPanelWindow.h"
#include "Views/Easy/EasyFloatingToolbarPanelContent.h"
#include "Views/Easy/EasyWindowSizingController.h"

namespace velmora {

namespace {

const Logger& log() { return VelmoraLogger::easyMode(); }

std::string rect(const QRectF& r) { return InputSurfaceDiagnostics::rectString(r); }

// Anything but "above", an empty string included, means "below", so the rest of the code has two
// cases to deal with.
std::string sanitizedAnchor(const std::string& anchor) { return anchor == "above" ? "above" : "below"; }

// Qt usually reports Shift+Tab as Key_Backtab, but Tab with the Shift modifier is accepted too.
// Combinations with Control, Alt or Meta are left alone, as they commonly belong to shortcuts.
// `backward` has meaning only when this returns true.
bool toolbarTabPress(QEvent* event, bool* backward) {
  if (event->type() != QEvent::KeyPress) return false;
  auto* key = static_cast<QKeyEvent*>(event);
  if (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return false;
  *backward = key->key() == Qt::Key_Backtab || (key->key() == Qt::Key_Tab && (key->modifiers() & Qt::ShiftModifier));
  return key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab;
}

// TabFocus is a single bit that StrongFocus and WheelFocus contain as well, hence the mask. The
// last test leaves out children that are windows of their own.
bool toolbarTakesTab(const QWidget* w, const QWidget* window) {
  return (w->focusPolicy() & Qt::TabFocus) && w->isEnabled() && w->isVisibleTo(window) && w->window() == window;
}

// The control Tab gives focus to in `window`, or none when it would wrap
// round to the start of the window's focus chain.
QWidget* toolbarNextTabStop(QWidget* window, bool backward) {
  // With nothing focused the walk begins at the window itself, so it finds the first or last
  // control. Coming back to the window means the chain has wrapped. The step limit bounds the walk
  // if the chain does not lead back there.
  QWidget* at = window->focusWidget() ? window->focusWidget() : window;
  for (int guard = 0; guard < 10000; ++guard) {
    at = backward ? at->previousInFocusChain() : at->nextInFocusChain();
    if (!at || at == window) return nullptr;
    if (toolbarTakesTab(at, window)) return at;
  }
  return nullptr;
}

// The first (or last) control of the window's focus chain.
QWidget* toolbarEndTabStop(QWidget* window, bool last) {
  QWidget* found = nullptr;
  QWidget* at = window;
  for (int guard = 0; guard < 10000; ++guard) {
    at = at->nextInFocusChain();
    if (!at || at == window) break;
    if (!toolbarTakesTab(at, window)) continue;
    found = at;
    // For the first control the walk stops at once; for the last it goes on, overwriting `found`,
    // until the chain returns to the window.
    if (!last) break;
  }
  return found;
}

// The text may be stored as a std::string or as a C string, and any_cast matches exact types, so
// both are tried. A missing key or another type gives "unknown", which is enough for the log.
std::string userInfoText(const Notification& n, const char* key) {
  const auto it = n.userInfo.find(key);
  if (it == n.userInfo.end()) return "unknown";
  if (const auto* s = std::any_cast<std::string>(&it->second)) return *s;
  if (const auto* c = std::any_cast<const char*>(&it->second)) return *c;
  return "unknown";
}

}  // namespace

EasyFloatingToolbarPanelController::EasyFloatingToolbarPanelController(std::string panelTitle, QObject* parent)
    : QObject(parent), panelTitle_(std::move(panelTitle)) {}

EasyFloatingToolbarPanelController::~EasyFloatingToolbarPanelController() {
  // Observers go first, so that host events cannot reach a half-destroyed controller. The panel
  // has no parent widget and is deleted here; the content goes with it as its child.
  removeHostWindowObservers("deinit");
  log().info("[EasyFloatingToolbarPanel] deinit observers removed appObserverCount=%ld", 0L);
  delete panel_.data();
}

// Null when the host is a plain QWindow with no widget behind it; callers then use the QWindow
// itself or skip the action.
QWidget* EasyFloatingToolbarPanelController::hostWidget() const {
  return EasyFloatingPanelWindow::widgetFor(hostWindow_);
}

std::int64_t EasyFloatingToolbarPanelController::hostNumber() const {
  return hostWindow_ ? QtInputEventFilter::windowNumber(hostWindow_) : -1;
}

bool EasyFloatingToolbarPanelController::hostMinimized() const {
  return hostWindow_ && (hostWindow_->windowStates() & Qt::WindowMinimized);
}

QRectF EasyFloatingToolbarPanelController::hostFrame() const {
  // Asked of the window system: the toolkit's own idea of a reframed
  // window's position can lag behind where the window manager put it.
  return hostWindow_ ? QRectF(WindowSystemGeometry::frame(hostWindow_)) : QRectF();
}

// --- host window -----------------------------------------------------------

void EasyFloatingToolbarPanelController::attachHostWindow(QWindow* window, const std::string& reason) {
  // Attaching the same window again must not install a second set of observers; it just brings a
  // visible panel back into place.
  if (window == hostWindow_.data()) {
    log().info("[EasyFloatingToolbarPanel] host attach skipped reason=%{public}s branch=same-window windowNumber=%ld",
               reason, long(hostNumber()));
    positionVisiblePanel(reason + "-same-window");
    return;
  }
  // Must run before hostWindow_ changes, because it takes the event filter off the window that
  // hostWindow_ still names.
  removeHostWindowObservers(reason + "-window-changed");
  hostWindow_ = window;
  // The starting point for hostStateChanged: a window attached while minimised is then recognised
  // as restored at its next change.
  hostWasMinimized_ = hostMinimized();
  if (!window) {
    log().info("[EasyFloatingToolbarPanel] host detached reason=%{public}s", reason);
    orderOut(reason + "-host-detached");
    return;
  }
  installHostWindowObservers(reason);
  // The panel may have been made for an earlier host, so its transient parent is moved to the new
  // one.
  if (panel_ && panel_->windowHandle()) panel_->windowHandle()->setTransientParent(window);
  log().info("[EasyFloatingToolbarPanel] host attached reason=%{public}s windowNumber=%ld frame=%{public}s", reason,
             long(hostNumber()), rect(hostFrame()));
  // Placed now and once more after pending events have run, since the host's frame may still
  // change while it is being set up.
  positionVisiblePanel(reason + "-host-attached");
  scheduleDeferredPosition(reason + "-host-attached");
}

// Three sources are needed: the event filter for move, resize, expose, close and key events,
// signals for screen and window state, and a notification for frames set by the program. The
// connections and the notification token are kept so that removeHostWindowObservers can undo each
// of them.
void EasyFloatingToolbarPanelController::installHostWindowObservers(const std::string& reason) {
  QWindow* host = hostWindow_;
  host->installEventFilter(this);
  hostConnections_.push_back(
      connect(host, &QWindow::screenChanged, this, [this] { positionVisiblePanel("host-window-screen-changed"); }));
  hostConnections_.push_back(
      connect(host, &QWindow::windowStateChanged, this, &EasyFloatingToolbarPanelController::hostStateChanged));
  QPointer<EasyFloatingToolbarPanelController> self(this);
  programmaticFrameObserver_ = NotificationCenter::defaultCenter().addObserver(
      easyModeProgrammaticWindowFrameDidChange,
      [self](const Notification& n) {
        if (!self) return;
        log().info(
            "[EasyFloatingToolbarPanel] host programmatic frame observed source=%{public}s sourceReason=%{public}s",
            userInfoText(n, "source"), userInfoText(n, "reason"));
        self->positionVisiblePanel("host-window-programmatic-frame");
      },
      hostWidget());
  hostObserversInstalled_ = true;
  log().info("[EasyFloatingToolbarPanel] host observers installed reason=%{public}s windowNumber=%ld count=%ld", reason,
             long(hostNumber()), 7L);
}

// May be called repeatedly: detaching, the host's close and the destructor all come here, and
// hostObserversInstalled_ lets only the first call after an install do the work. The host can
// already be destroyed, in which case hostWindow_ is null and has no filter left to remove.
void EasyFloatingToolbarPanelController::removeHostWindowObservers(const std::string& reason) {
  if (!hostObserversInstalled_) {
    log().debug("[EasyFloatingToolbarPanel] host observers remove skipped reason=%{public}s branch=none", reason);
    return;
  }
  if (hostWindow_) hostWindow_->removeEventFilter(this);
  for (const auto& c : hostConnections_) disconnect(c);
  hostConnections_.clear();
  programmaticFrameObserver_.reset();
  hostObserversInstalled_ = false;
  log().info("[EasyFloatingToolbarPanel] host observers removed reason=%{public}s count=%ld", reason, 7L);
}

// Acts on the change of state, not on the state alone. Normal to minimised hides the panel and
// cancels a restore in progress; minimised to normal starts a restore. Other changes, such as
// normal to maximised, are treated as a resize.
void EasyFloatingToolbarPanelController::hostStateChanged(Qt::WindowState state) {
  const bool minimized = state & Qt::WindowMinimized;
  const bool was = hostWasMinimized_;
  hostWasMinimized_ = minimized;
  if (minimized && !was) {
    restorePending_ = false;
    orderOut("host-window-miniaturized");
    return;
  }
  if (minimized || !was) {
    positionVisiblePanel("host-window-resized");
    return;
  }
  // Shown once the host is on screen again: a transient mapped while the
  // window manager still holds its host iconic is iconified with it.
  restorePending_ = true;
  // Two things must have happened before the panel is shown: the delay has passed and the host is
  // exposed. If the host is exposed first, the timer shows the panel; if the timer fires first,
  // the next Expose event does. showAfterDeminiaturize clears restorePending_, so the later of the
  // two finds nothing left to do.
  restoreSettled_ = false;
  QTimer::singleShot(restoreSettleDelay, this, [this] {
    restoreSettled_ = true;
    if (restorePending_ && hostWindow_ && hostWindow_->isExposed() && !hostMinimized()) showAfterDeminiaturize();
  });
}

void EasyFloatingToolbarPanelController::showAfterDeminiaturize() {
  restorePending_ = false;
  // The wish is tested again here, because an update or the user closing the panel may have
  // withdrawn it while the host was minimised.
  if (desiredVisible_ && panel_ && hostWindow_) {
    position(currentAnchor_, "host-window-deminiaturized");
    orderPanelAboveHost("host-window-deminiaturized");
    return;
  }
  log().info("[EasyFloatingToolbarPanel] deminiaturize show skipped branch=not-ready desiredVisible=%{bool}d "
             "hasPanel=%{bool}d hasHost=%{bool}d",
             desiredVisible_, bool(panel_), bool(hostWindow_));
}

// One filter serves three objects: the host window, the panel widget and the panel's native
// window, told apart by `watched`. Returning true swallows the event, which happens only for a Tab
// that was passed to another window.
bool EasyFloatingToolbarPanelController::eventFilter(QObject* watched, QEvent* event) {
  // Ahead of the host's own events below, which all go on to the host.
  bool backward = false;
  if (panel_ && hostWindow_ && toolbarTabPress(event, &backward)) {
    const bool fromPanel = watched == panel_->windowHandle();
    // Tab is taken from the host only when its own chain would wrap in that direction; until then
    // the host moves focus by itself. If no panel can take the turn, the key falls through and the
    // host wraps as usual.
    if (takesKeyboardTurn_ && watched == hostWindow_.data()) {
      QWidget* host = hostWidget();
      if (host && !toolbarNextTabStop(host, backward) && passKeyboardTurnOn(0, backward)) return true;
    } else if (fromPanel && !panelHasNextStop(backward)) {
      // The numbers name the place Tab leaves: 1 for this controller's panel, 2 for the
      // follower's, whose key presses are routed through its leader. On false the key stays with
      // the panel, which moves focus within its own controls.
      if (takesKeyboardTurn_) return passKeyboardTurnOn(1, backward);
      if (turnLeader_) return turnLeader_->passKeyboardTurnOn(2, backward);
    }
  }
  if (hostWindow_ && watched == hostWindow_.data()) {
    switch (event->type()) {
      case QEvent::Move: positionVisiblePanel("host-window-moved"); break;
      case QEvent::Resize: positionVisiblePanel("host-window-resized"); break;
      case QEvent::Expose:
        // An Expose before the settle delay is over is ignored here; the timer in hostStateChanged
        // looks at the exposed state itself.
        if (restorePending_ && restoreSettled_ && hostWindow_->isExposed() && !hostMinimized())
          showAfterDeminiaturize();
        break;
      case QEvent::Close: {
        // The host pointer is cleared last, since removing the observers still reads it.
        orderOut("host-window-will-close");
        removeHostWindowObservers("host-window-will-close");
        hostWindow_ = nullptr;
        break;
      }
      default: break;
    }
    return false;
  }
  if (panel_ && watched == panel_->windowHandle() && event->type() == QEvent::MouseButtonPress) {
    // Before any widget of the panel sees the press.
    promoteHostWindowForToolbarInteraction(int(event->type()), "toolbar-mouse-down");
    // The press goes on to the panel, so the same click that brings the host forward also works
    // the button under it.
    return false;
  }
  // Only a close from the window system is spontaneous; a close() call from code does not count as
  // the user's decision.
  if (panel_ && watched == panel_.data() && event->type() == QEvent::Close && event->spontaneous()) {
    panelClosedByUser();
    return false;
  }
  return QObject::eventFilter(watched, event);
}

// Linked both ways: the leader decides where Tab goes next, and the follower needs turnLeader_ to
// hand over the Tab that leaves its panel.
void EasyFloatingToolbarPanelController::setKeyboardTurnFollower(EasyFloatingToolbarPanelController* follower) {
  turnFollower_ = follower;
  if (follower) follower->turnLeader_ = this;
}

// Command toolbar content is asked for its own stops, because its focus chain has the overflow
// button ahead of the command buttons. Other content is walked through the plain focus chain.
QWidget* EasyFloatingToolbarPanelController::panelEndStop(bool last) const {
  if (!panel_) return nullptr;
  if (auto* row = qobject_cast<EasyFloatingToolbarPanelContent*>(content_.data())) {
    const std::vector<QWidget*> stops = row->tabStops();
    if (stops.empty()) return nullptr;
    return last ? stops.back() : stops.front();
  }
  return toolbarEndTabStop(panel_, last);
}

bool EasyFloatingToolbarPanelController::panelHasNextStop(bool backward) const {
  if (auto* row = qobject_cast<EasyFloatingToolbarPanelContent*>(content_.data())) return row->nextTabStop(backward);
  return panel_ && toolbarNextTabStop(panel_, backward);
}

// Goes round the places host 0, this panel 1, follower's panel 2, and skips panels that cannot
// take the turn. Backward from the host the first step gives ((0 - 1) % 3 + 3) % 3 = 2, the
// follower's panel; the added 3 is needed because C++ keeps the minus sign in the remainder. False
// means that the key should stay where it was pressed.
bool EasyFloatingToolbarPanelController::passKeyboardTurnOn(int from, bool backward) {
  constexpr int places = 3;  // the host, this panel, the follower's
  for (int step = 1; step <= places; ++step) {
    const int at = ((from + (backward ? -step : step)) % places + places) % places;
    if (at == 0) {
      QWidget* host = hostWidget();
      if (from == 0 || !host) return false;  // nothing else to reach: the host keeps the turn
      // The host is entered through the controller whose panel is being left, so the log carries
      // that panel's title.
      EasyFloatingToolbarPanelController* leaving = from == 2 && turnFollower_ ? turnFollower_.data() : this;
      return leaving->passKeyboardTurn(host, backward);
    }
    EasyFloatingToolbarPanelController* to = at == 1 ? this : turnFollower_.data();
    if (to && to->panelTakesTurn()) return to->passKeyboardTurn(to->panel_, backward);
  }
  return false;
}

bool EasyFloatingToolbarPanelController::passKeyboardTurn(QWidget* to, bool backward) {
  // Going forward enters a window at its first stop and going backward at its last, so that Tab
  // and Shift+Tab retrace the same path.
  QWidget* stop = to == panel_ ? panelEndStop(backward) : toolbarEndTabStop(to, backward);
  // A window with nothing to reach keeps the turn in its own chain.
  if (!stop && to == panel_) return false;
  to->raise();
  to->activateWindow();
  // A host without any stop is still raised and activated, just with no control focused, and the
  // log then says "window".
  if (stop) stop->setFocus(backward ? Qt::BacktabFocusReason : Qt::TabFocusReason);
  log().info("[EasyFloatingToolbarPanel] keyboard focus moved title=%{public}s to=%{public}s control=%{public}s",
             panelTitle_, std::string(to == panel_ ? "toolbar" : "host"),
             stop ? stop->objectName().toStdString() : std::string("window"));
  return true;
}

// --- update and panel ------------------------------------------------------

QWidget* EasyFloatingToolbarPanelController::makePanel() {
  // Made without a parent widget, so this controller owns it. It stays above its host through the
  // transient parent set below, not through widget ownership.
  auto* panel = new QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint);
  panel->setObjectName(QString::fromStdString(panelTitle_));
  panel->setWindowTitle(QString::fromStdString(panelTitle_));
  panel->setAccessibleName(QString::fromStdString(panelTitle_));
  panel->setAttribute(Qt::WA_TranslucentBackground);
  panel->setAttribute(Qt::WA_DeleteOnClose, false);
  panel->setAttribute(Qt::WA_QuitOnClose, false);
  auto* layout = new QVBoxLayout(panel);
  layout->setContentsMargins(0, 0, 0, 0);
  // A provisional size; updateContentSize replaces it before update shows the panel.
  panel->resize(fallbackContentSize.toSize());
  // The widget is watched for the user's close, and the native window below for mouse presses and
  // Tab, which reach it before any child widget.
  panel->installEventFilter(this);
  (void)panel->winId();  // the native window, for its flags and transient parent
  if (QWindow* handle = panel->windowHandle()) {
    handle->installEventFilter(this);
    // Set while the panel is still hidden, from the value remembered by earlier updates;
    // configurePanelLevel adjusts it afterwards.
    handle->setFlag(Qt::WindowStaysOnTopHint, currentAlwaysOnTop_);
    if (hostWindow_) handle->setTransientParent(hostWindow_);
  }
  log().info(
      "[EasyFloatingToolbarPanel] created title=%{public}s style=borderless-activating alwaysOnTop=%{bool}d level=%ld "
      "isFloatingPanel=%{bool}d panelSelfDragging=false hostWindowDragging=%{bool}d fallbackWidth=%f "
      "fallbackHeight=%f",
      panelTitle_, currentAlwaysOnTop_, currentAlwaysOnTop_ ? 3L : 0L, currentAlwaysOnTop_, currentAllowsDragging_,
      fallbackContentSize.width(), fallbackContentSize.height());
  return panel;
}

void EasyFloatingToolbarPanelController::update(bool isVisible, bool toolbarAlwaysVisiblePreference, bool alwaysOnTop,
                                                const std::string& anchor, bool allowsDragging,
                                                const std::string& layoutLog, EasyToolbarRootView rootView,
                                                QSizeF contentSize, const std::string& reason) {
  // Stored ahead of the early returns below, so that later host events and a restore follow the
  // latest request even when this call shows nothing.
  desiredVisible_ = isVisible;
  currentAnchor_ = sanitizedAnchor(anchor);
  currentAllowsDragging_ = allowsDragging;
  log().info("[EasyFloatingToolbarPanel] update requested reason=%{public}s desiredVisible=%{bool}d "
             "alwaysVisiblePreference=%{bool}d alwaysOnTop=%{bool}d anchor=%{public}s allowsDragging=%{bool}d "
             "hostWindow=%ld %{public}s",
             reason, isVisible, toolbarAlwaysVisiblePreference, alwaysOnTop, currentAnchor_, allowsDragging,
             long(hostNumber()), layoutLog);
  if (!isVisible) {
    // Each early return records the level too, so a panel made by a later update is created from
    // the current setting.
    currentAlwaysOnTop_ = alwaysOnTop;
    orderOut(reason + "-easy-mode-hidden");
    return;
  }
  if (!hostWindow_) {
    currentAlwaysOnTop_ = alwaysOnTop;
    log().info("[EasyFloatingToolbarPanel] update skipped reason=%{public}s branch=no-host-window", reason);
    orderOut(reason + "-no-host-window");
    return;
  }
  // A panel shown now would stand alone without its host. desiredVisible_ stays true, so an
  // existing panel is shown again once the host is restored.
  if (hostMinimized()) {
    currentAlwaysOnTop_ = alwaysOnTop;
    log().info("[EasyFloatingToolbarPanel] update skipped reason=%{public}s branch=host-miniaturized windowNumber=%ld",
               reason, long(hostNumber()));
    orderOut(reason + "-host-miniaturized");
    return;
  }
  // Made on first need, or again after the user closed the last one. The order from here on
  // matters: content needs the panel, placing needs the final size, and showing comes after
  // placing so that the panel does not appear at its old position.
  if (!panel_) panel_ = makePanel();
  configurePanelLevel(alwaysOnTop, reason);
  log().info("[EasyFloatingToolbarPanel] drag routing unchanged reason=%{public}s panelSelfDragging=false "
             "hostWindowDragging=%{bool}d",
             reason, allowsDragging);
  updateRootView(std::move(rootView), reason);
  updateContentSize(contentSize, reason);
  position(currentAnchor_, reason);
  orderPanelAboveHost(reason);
  scheduleDeferredPosition(reason + "-shown");
}

void EasyFloatingToolbarPanelController::configurePanelLevel(bool alwaysOnTop, const std::string& reason) {
  const bool previous = currentAlwaysOnTop_;
  QWindow* handle = panel_ ? panel_->windowHandle() : nullptr;
  // Compared with the flag the native window really carries, not with the remembered setting, so
  // the two cannot drift apart. The flag is changed on the QWindow because changing window flags
  // on a QWidget hides it.
  const bool previousFlag = handle && (handle->flags() & Qt::WindowStaysOnTopHint);
  if (handle && previousFlag != alwaysOnTop) handle->setFlag(Qt::WindowStaysOnTopHint, alwaysOnTop);
  currentAlwaysOnTop_ = alwaysOnTop;
  const bool applied = previousFlag != alwaysOnTop;
  log().info("[EasyFloatingToolbarPanel] level %{public}s reason=%{public}s alwaysOnTop=%{bool}d previousLevel=%ld "
             "currentLevel=%ld previousFloatingPanel=%{bool}d currentFloatingPanel=%{bool}d",
             std::string(applied ? "applied" : "unchanged"), reason, alwaysOnTop, previousFlag ? 3L : 0L,
             alwaysOnTop ? 3L : 0L, previous, alwaysOnTop);
}

void EasyFloatingToolbarPanelController::updateRootView(EasyToolbarRootView rootView, const std::string& reason) {
  // The existing content is kept if its class matches the kind of value that arrived, which
  // preserves its buttons and focus. A change of kind, or no content yet, leads to a new widget.
  const bool reuse =
      content_ && std::visit(
                      [this](const auto& value) {
                        using V = std::decay_t<decltype(value)>;
                        if constexpr (std::is_same_v<V, EasyAutomationToolbarValue>)
                          return qobject_cast<EasyAutomationToolbar*>(content_.data()) != nullptr;
                        else return qobject_cast<EasyFloatingToolbarPanelContent*>(content_.data()) != nullptr;
                      },
                      rootView);
  if (!reuse) {
    // The old content has to go before its successor is added, since the panel holds one content
    // widget at a time. Deleting null on the first pass does nothing.
    delete content_.data();
    std::visit(
        [this](const auto& value) {
          using V = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<V, EasyAutomationToolbarValue>) content_ = new EasyAutomationToolbar(panel_);
          else content_ = new EasyFloatingToolbarPanelContent(panel_);
        },
        rootView);
    panel_->layout()->addWidget(content_);
  }
  // The casts hold because the content was either checked by `reuse` or created for this same kind
  // of value just above. The value is moved into apply, so rootView must not be read after this.
  std::visit(
      [this](auto&& value) {
        using V = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<V, EasyAutomationToolbarValue>)
          static_cast<EasyAutomationToolbar*>(content_.data())->apply(std::move(value));
        else static_cast<EasyFloatingToolbarPanelContent*>(content_.data())->apply(std::move(value));
      },
      std::move(rootView));
  if (reuse)
    log().debug("[EasyFloatingToolbarPanel] root updated reason=%{public}s branch=reused-hosting-view", reason);
  else log().info("[EasyFloatingToolbarPanel] root installed reason=%{public}s branch=new-hosting-view", reason);
}

void EasyFloatingToolbarPanelController::updateContentSize(QSizeF size, const std::string& reason) {
  // Written as >= with the minimum as the other case, so that NaN, for which every comparison is
  // false, also ends up as the minimum.
  auto dimension = [](double v) { return v >= minimumContentDimension ? v : minimumContentDimension; };
  const QSizeF resolved(dimension(size.width()), dimension(size.height()));
  // Differences of up to half a unit are ignored, to avoid a new layout for rounding noise: from
  // 200 to 200.4 nothing happens, while 201 is applied. The comparison is with the last applied
  // size, so small steps that add up are still noticed.
  if (std::abs(resolved.width() - lastContentSize_.width()) > 0.5 ||
      std::abs(resolved.height() - lastContentSize_.height()) > 0.5) {
    lastContentSize_ = resolved;
    panel_->setFixedSize(resolved.toSize());
    log().info("[EasyFloatingToolbarPanel] size applied reason=%{public}s branch=fixed-layout resolvedWidth=%f "
               "resolvedHeight=%f",
               reason, resolved.width(), resolved.height());
    return;
  }
  log().debug("[EasyFloatingToolbarPanel] size unchanged reason=%{public}s resolvedWidth=%f resolvedHeight=%f", reason,
              resolved.width(), resolved.height());
}

// The way in for host events: a hidden panel is left where it is, because update and the restore
// place it again before showing it.
void EasyFloatingToolbarPanelController::positionVisiblePanel(const std::string& reason) {
  if (!panelVisible()) {
    log().debug("[EasyFloatingToolbarPanel] reposition skipped reason=%{public}s branch=not-visible", reason);
    return;
  }
  if (!hostWindow_) {
    log().info("[EasyFloatingToolbarPanel] reposition skipped reason=%{public}s branch=no-host-window", reason);
    orderOut(reason + "-no-host-window");
    return;
  }
  position(currentAnchor_, reason);
}

void EasyFloatingToolbarPanelController::position(const std::string& anchor, const std::string& reason) {
  if (!panel_) return;
  const QRectF screen = EasyFloatingPanelWindow::screenArea(hostWindow_);
  // The panel is frameless, so its widget size is the whole frame that the placement expects.
  const QSizeF size = QSizeF(panel_->size());
  // Without a usable screen area there is nothing to clamp against, so the panel is centred on the
  // primary screen if there is one and otherwise left alone.
  if (screen.isEmpty()) {
    if (QScreen* s = QGuiApplication::primaryScreen())
      panel_->move(s->geometry().center() - QPoint(int(size.width() / 2), int(size.height() / 2)));
    log().info("[EasyFloatingToolbarPanel] positioned reason=%{public}s branch=no-screen-center anchor=%{public}s",
               reason, sanitizedAnchor(anchor));
    return;
  }
  const QRectF host = hostFrame();
  std::string branch;
  const QPointF origin =
      EasyFloatingPanelPlacement::toolbarPanelOrigin(host, size, screen, sanitizedAnchor(anchor), &branch);
  panel_->move(origin.toPoint());
  log().info("[EasyFloatingToolbarPanel] positioned reason=%{public}s branch=%{public}s anchor=%{public}s "
             "allowsDragging=%{bool}d hostFrame=%{public}s panelFrame=%{public}s screenFrame=%{public}s",
             reason, branch, sanitizedAnchor(anchor), currentAllowsDragging_, rect(host), rect(QRectF(origin, size)),
             rect(screen));
}

void EasyFloatingToolbarPanelController::orderPanelAboveHost(const std::string& reason) {
  if (!panel_) return;
  const bool wasVisible = panel_->isVisible();
  // The host may have changed since the panel was made. The link is set before show, so that the
  // panel is already tied to its host when it appears.
  if (QWindow* handle = panel_->windowHandle(); handle && hostWindow_ && handle->transientParent() != hostWindow_)
    handle->setTransientParent(hostWindow_);
  // The window manager iconified the panel with its host. Shown still
  // minimised, it would be mapped iconic and take the restored host with it.
  if (panel_->windowState() & Qt::WindowMinimized) panel_->setWindowState(panel_->windowState() & ~Qt::WindowMinimized);
  panel_->show();
  panel_->raise();
  log().info(
      "[EasyFloatingToolbarPanel] shown reason=%{public}s ordering=relative-to-host wasVisible=%{bool}d "
      "appActive=%{bool}d alwaysOnTop=%{bool}d hostWindow=%ld hostLevel=%ld panelLevel=%ld panelFloating=%{bool}d "
      "panelFrame=%{public}s",
      reason, wasVisible, QGuiApplication::applicationState() == Qt::ApplicationActive, currentAlwaysOnTop_,
      long(hostNumber()), 0L, currentAlwaysOnTop_ ? 3L : 0L, currentAlwaysOnTop_,
      rect(QRectF(panel_->frameGeometry())));
}

// Repositions on the next turn of the event loop, after events already waiting have been handled.
// The window is remembered through a QPointer: if it was destroyed or replaced in the meantime,
// the comparison fails and the new host's panel is not moved on the old one's behalf.
void EasyFloatingToolbarPanelController::scheduleDeferredPosition(const std::string& reason) {
  const std::int64_t expected = hostNumber();
  log().debug("[EasyFloatingToolbarPanel] deferred position scheduled reason=%{public}s expectedHostWindow=%ld", reason,
              long(expected));
  QPointer<EasyFloatingToolbarPanelController> self(this);
  QPointer<QWindow> expectedWindow(hostWindow_);
  QTimer::singleShot(0, this, [self, expectedWindow, expected, reason] {
    if (!self) return;
    if (expectedWindow && expectedWindow == self->hostWindow_) {
      self->positionVisiblePanel(reason + "-deferred");
      return;
    }
    log().info("[EasyFloatingToolbarPanel] deferred position skipped reason=%{public}s branch=host-window-changed "
               "expectedHostWindow=%ld currentHostWindow=%ld",
               reason, long(expected), long(self->hostNumber()));
  });
}

// Hides without touching desiredVisible_ or deleting anything, so the same panel and its content
// can be shown again later.
void EasyFloatingToolbarPanelController::orderOut(const std::string& reason) {
  if (panelVisible()) {
    panel_->hide();
    log().info("[EasyFloatingToolbarPanel] hidden reason=%{public}s", reason);
    return;
  }
  log().debug("[EasyFloatingToolbarPanel] hide skipped reason=%{public}s branch=not-visible", reason);
}

// Runs inside the panel's own close event, so the panel is deleted later rather than at once.
// Clearing desiredVisible_ keeps a restored host from bringing the toolbar back; the next update
// that asks for it builds a new panel. The zero size makes sure that this new panel gets its size
// applied.
void EasyFloatingToolbarPanelController::panelClosedByUser() {
  delete content_.data();
  panel_->removeEventFilter(this);
  panel_->deleteLater();
  panel_ = nullptr;
  lastContentSize_ = QSizeF(0, 0);
  desiredVisible_ = false;
  log().info("[EasyFloatingToolbarPanel] closed by user title=%{public}s", panelTitle_);
}

// --- promotion and drag ----------------------------------------------------

void EasyFloatingToolbarPanelController::promoteHostWindowForToolbarInteraction(int eventType,
                                                                                const std::string& reason) {
  // The first condition that fails gives the log its branch name; null means that all are met.
  const char* branch = !panel_           ? "no-panel"
                       : !hostWindow_    ? "no-host-window"
                       : hostMinimized() ? "host-miniaturized"
                                         : nullptr;
  if (branch) {
    log().info("[EasyFloatingToolbarPanel] host promote skipped reason=%{public}s branch=%{public}s eventType=%ld "
               "windowNumber=%ld",
               reason, std::string(branch), long(eventType), long(hostNumber()));
    return;
  }
  QWidget* host = hostWidget();
  const bool appWasActive = QGuiApplication::applicationState() == Qt::ApplicationActive;
  const bool hostWasKey = host && host->isActiveWindow();
  const bool hostWasVisible = hostWindow_->isVisible();
  const bool panelWasKey = panel_->isActiveWindow();
  // Widget calls are preferred, with the QWindow used directly when no widget stands behind the
  // host.
  if (host) {
    host->raise();
    host->activateWindow();
  } else {
    hostWindow_->raise();
    hostWindow_->requestActivate();
  }
  // Raising the host can put it over the panel, so the panel is raised again after it.
  orderPanelAboveHost(reason + "-host-promoted");
  log().info(
      "[EasyFloatingToolbarPanel] host promoted reason=%{public}s eventType=%lu eventNumber=%ld appWasActive=%{bool}d "
      "appIsActive=%{bool}d hostWindow=%ld hostWasKey=%{bool}d hostIsKey=%{bool}d hostWasVisible=%{bool}d "
      "hostIsVisible=%{bool}d panelWasKey=%{bool}d panelIsKey=%{bool}d alwaysOnTop=%{bool}d hostLevel=%ld "
      "panelLevel=%ld",
      reason, static_cast<unsigned long>(eventType), 0L, appWasActive,
      QGuiApplication::applicationState() == Qt::ApplicationActive, long(hostNumber()), hostWasKey,
      host && host->isActiveWindow(), hostWasVisible, hostWindow_->isVisible(), panelWasKey, panel_->isActiveWindow(),
      currentAlwaysOnTop_, 0L, currentAlwaysOnTop_ ? 3L : 0L);
}

// Measured from the start of the drag, not from the previous event, so rounding does not add up
// and lost events do no harm. If the drag began at (500, 300) with the host at (100, 100), a mouse
// at (530, 290) puts the host at (130, 90). Needs a running session and a host window.
void EasyFloatingToolbarPanelController::moveHost(const QPointF& mouse) {
  const QPointF delta = mouse - hostWindowDragSession_->startMouseLocation;
  const QPoint origin = (hostWindowDragSession_->startHostFrame.topLeft() + delta).toPoint();
  // Both calls place the frame's corner, title bar included, which matches the frame corner stored
  // at the start.
  if (QWidget* w = hostWidget()) w->move(origin);
  else hostWindow_->setFramePosition(origin);
}

void EasyFloatingToolbarPanelController::beginHostWindowDrag(const EasyToolbarDragEvent& event,
                                                             const std::string& reason) {
  const char* branch = !currentAllowsDragging_ ? "disabled"
                       : !hostWindow_          ? "no-host-window"
                       : hostMinimized()       ? "host-miniaturized"
                                               : nullptr;
  if (branch) {
    log().info("[EasyFloatingToolbarPanel] host drag skipped reason=%{public}s branch=%{public}s eventNumber=%ld",
               reason, std::string(branch), event.eventNumber);
    // A refused start also drops any earlier session, so that the moves that follow cannot
    // continue it.
    hostWindowDragSession_.reset();
    return;
  }
  // The frame and mouse position are taken together, as every later position is worked out from
  // this pair.
  hostWindowDragSession_ = HostWindowDragSession{hostNumber(), event.globalPosition, hostFrame(),
                                                 panel_ ? QRectF(panel_->frameGeometry()) : QRectF()};
  log().info("[EasyFloatingToolbarPanel] host drag started reason=%{public}s eventNumber=%ld hostWindow=%ld "
             "hostFrame=%{public}s panelFrame=%{public}s mouseX=%f mouseY=%f",
             reason, event.eventNumber, long(hostNumber()), rect(hostWindowDragSession_->startHostFrame),
             rect(hostWindowDragSession_->startPanelFrame), event.globalPosition.x(), event.globalPosition.y());
}

void EasyFloatingToolbarPanelController::updateHostWindowDrag(const EasyToolbarDragEvent& event,
                                                              const std::string& reason) {
  if (!currentAllowsDragging_) {
    log().debug("[EasyFloatingToolbarPanel] host drag update skipped reason=%{public}s branch=disabled", reason);
    // Dropping the session ends the drag for good: allowing dragging again midway does not resume
    // it, and later moves stop at the check for a session.
    hostWindowDragSession_.reset();
    return;
  }
  if (!hostWindowDragSession_) {
    log().debug("[EasyFloatingToolbarPanel] host drag update skipped reason=%{public}s branch=no-session", reason);
    return;
  }
  if (!hostWindow_) {
    log().info("[EasyFloatingToolbarPanel] host drag update skipped reason=%{public}s branch=no-host-window", reason);
    hostWindowDragSession_.reset();
    return;
  }
  // The stored start frame belongs to another window, and using it would make the new host jump to
  // the old one's place.
  if (hostNumber() != hostWindowDragSession_->hostWindowNumber) {
    log().info("[EasyFloatingToolbarPanel] host drag update skipped reason=%{public}s branch=host-window-changed "
               "startWindow=%ld currentWindow=%ld eventNumber=%ld",
               reason, long(hostWindowDragSession_->hostWindowNumber), long(hostNumber()), event.eventNumber);
    hostWindowDragSession_.reset();
    return;
  }
  moveHost(event.globalPosition);
  // The panel follows in the same step rather than waiting for the host's move event to come back.
  positionVisiblePanel(reason + "-dragging");
  const QPointF delta = event.globalPosition - hostWindowDragSession_->startMouseLocation;
  log().debug("[EasyFloatingToolbarPanel] host drag updated reason=%{public}s deltaX=%f deltaY=%f hostFrame=%{public}s "
              "startPanelFrame=%{public}s",
              reason, delta.x(), delta.y(), rect(hostFrame()), rect(hostWindowDragSession_->startPanelFrame));
}

void EasyFloatingToolbarPanelController::endHostWindowDrag(const EasyToolbarDragEvent& event,
                                                           const std::string& reason) {
  if (!hostWindowDragSession_) {
    log().debug("[EasyFloatingToolbarPanel] host drag end skipped reason=%{public}s branch=no-session", reason);
    return;
  }
  // Copied out because the session is reset before the last log line needs the number.
  const std::int64_t start = hostWindowDragSession_->hostWindowNumber;
  // The release position is applied as well, since it may differ from the last move. This has to
  // happen before the reset, as moveHost reads the session.
  if (hostWindow_ && hostNumber() == start) moveHost(event.globalPosition);
  hostWindowDragSession_.reset();
  positionVisiblePanel(reason + "-ended");
  log().info("[EasyFloatingToolbarPanel] host drag ended reason=%{public}s eventNumber=%ld startWindow=%ld "
             "finalHostFrame=%{public}s",
             reason, event.eventNumber, long(start), hostWindow_ ? rect(hostFrame()) : std::string("nil"));
}

// --- window controls -------------------------------------------------------

EasyFloatingToolbarNativeWindowControlState EasyFloatingToolbarPanelController::windowControlState(
    const std::string& reason) {
  QWidget* host = hostWidget();
  if (!hostWindow_ || !host) {
    log().debug("[EasyFloatingToolbarControls] state reason=%{public}s branch=no-host-window", reason);
    return {};
  }
  const Qt::WindowFlags flags = host->windowFlags();
  // Without CustomizeWindowHint the window has its default title bar buttons, so a missing button
  // hint says nothing and the action is allowed. With it, only the buttons named in the flags
  // count.
  const bool customized = flags & Qt::CustomizeWindowHint;
  EasyFloatingToolbarNativeWindowControlState state;
  state.canClose = !customized || (flags & Qt::WindowCloseButtonHint);
  state.canMiniaturize = (!customized || (flags & Qt::WindowMinimizeButtonHint)) && !hostMinimized();
  // Equal minimum and maximum sizes mean a fixed-size window, which has nothing to zoom to.
  state.canZoom = host->minimumSize() != host->maximumSize();
  log().debug(
      "[EasyFloatingToolbarControls] state reason=%{public}s hostWindow=%ld canClose=%{bool}d canMiniaturize=%{bool}d "
      "canZoom=%{bool}d isMiniaturized=%{bool}d",
      reason, long(hostNumber()), state.canClose, state.canMiniaturize, state.canZoom, hostMinimized());
  return state;
}

// The check shared by the three window actions. Null means that the action was skipped and the
// reason already logged, so callers simply return.
QWidget* EasyFloatingToolbarPanelController::hostWindowForControlAction(const std::string& action,
                                                                        const std::string& reason) {
  QWidget* host = hostWidget();
  if (!hostWindow_ || !host) {
    log().info("[EasyFloatingToolbarControls] action skipped reason=%{public}s action=%{public}s branch=no-host-window",
               reason, action);
    return nullptr;
  }
  if (hostMinimized()) {
    log().info(
        "[EasyFloatingToolbarControls] action skipped reason=%{public}s action=%{public}s branch=host-miniaturized "
        "hostWindow=%ld",
        reason, action, long(hostNumber()));
    return nullptr;
  }
  return host;
}

void EasyFloatingToolbarPanelController::performHostWindowClose(const std::string& reason) {
  QWidget* host = hostWindowForControlAction("close", reason);
  if (!host) return;
  if (!windowControlState(reason).canClose) {
    log().info("[EasyFloatingToolbarControls] action skipped reason=%{public}s action=close branch=not-closable",
               reason);
    return;
  }
  log().info("[EasyFloatingToolbarControls] action reason=%{public}s action=close branch=performClose hostWindow=%ld",
             reason, long(hostNumber()));
  // Goes through the host's own close event, so the host can still refuse; the panel is hidden by
  // the event filter, not here.
  host->close();
}

void EasyFloatingToolbarPanelController::performHostWindowMiniaturize(const std::string& reason) {
  QWidget* host = hostWindowForControlAction("miniaturize", reason);
  if (!host) return;
  if (!windowControlState(reason).canMiniaturize) {
    log().info(
        "[EasyFloatingToolbarControls] action skipped reason=%{public}s action=miniaturize branch=not-miniaturizable",
        reason);
    return;
  }
  log().info("[EasyFloatingToolbarControls] action reason=%{public}s action=miniaturize branch=performMiniaturize "
             "hostWindow=%ld",
             reason, long(hostNumber()));
  // The panel is not hidden here; hostStateChanged does that once the host reports its new state.
  host->showMinimized();
}

void EasyFloatingToolbarPanelController::performHostWindowZoom(const std::string& reason) {
  QWidget* host = hostWindowForControlAction("zoom", reason);
  if (!host) return;
  if (!windowControlState(reason).canZoom) {
    log().info("[EasyFloatingToolbarControls] action skipped reason=%{public}s action=zoom branch=not-resizable",
               reason);
    return;
  }
  log().info("[EasyFloatingToolbarControls] action reason=%{public}s action=zoom branch=performZoom hostWindow=%ld",
             reason, long(hostNumber()));
  // Zoom is a toggle: a maximised host goes back to its normal size, and any other is maximised.
  if (host->isMaximized()) host->showNormal();
  else host->showMaximized();
}

}  // namespace velmora
