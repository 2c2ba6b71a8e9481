/*
 * Keeps a host window's chrome, size and position in step with parameters carried by a helper
 * widget placed inside it. Entering a new window or receiving new parameters queues a configure
 * pass, which sets the minimum size, applies the style, checks the placement and then starts
 * watching resizes. Resizes lead to an aspect check that queues a width correction while an aspect
 * policy is active. Pending configure tokens and widths live in deferral_, where repeated requests
 * are merged, and isAdjusting_ keeps the helper from reacting to its own resize. Queued steps
 * check again that the view and window exist, because either can go away in between.
 */
#include "Views/Chrome/VelmoraWindowAccessor.h"

#include <QEvent>
#include <QGuiApplication>
#include <QResizeEvent>
#include <QScreen>
#include <QWindow>
#include <cmath>

#include "App/AppSettings.h"
#include "Platform/Queues/DispatchQueue.h"
#include "Utilities/VelmoraLogger.h"
#include "Views/Chrome/VelmoraPresentationWindowChrome.h"
#include "Views/Chrome/WindowChromeSupport.h"

namespace velmora {

namespace S = WindowChromeSupport;
namespace G = WindowGeometry;
using View = VelmoraWindowAccessor::AspectRatioView;

namespace {

const Logger& log() { return VelmoraLogger::easyMode(); }

std::string normalizedAppearance(const std::string& mode) {
  return AppSettings::AppAppearanceModeChoice().normalized(mode);
}

// geometry() leaves out the window frame, so this is the size of the content area that resize()
// also works with.
QSizeF contentOf(const QWidget* window) { return window->geometry().size(); }

// Rounds to the nearest integer where a plain cast would truncate: 1039.6 becomes 1040, not 1039.
QSize rounded(QSizeF size) {
  return {static_cast<int>(std::lround(size.width())), static_cast<int>(std::lround(size.height()))};
}

QScreen* primaryOrFirstScreen() {
  if (QScreen* primary = QGuiApplication::primaryScreen()) return primary;
  const auto screens = QGuiApplication::screens();
  return screens.isEmpty() ? nullptr : screens.first();
}

// The main screen, else the window's own, else the first one.
QScreen* placementScreen(QWidget* window) {
  if (QScreen* primary = QGuiApplication::primaryScreen()) return primary;
  if (QScreen* own = window->screen()) return own;
  // The primary screen was null above, so this ends with the first listed screen, or null if there
  // is none.
  return primaryOrFirstScreen();
}

}  // namespace

void VelmoraWindowAccessor::applyParameters(AspectRatioView* view) const {
  // Assigns just the parameter part of the view, leaving its widget state and pending work as they
  // are.
  static_cast<VelmoraWindowParameters&>(*view) = *this;
  // Has to follow the assignment, which would otherwise overwrite the normalized mode with the raw
  // one.
  view->appearanceMode = normalizedAppearance(appearanceMode);
  // A width worked out under the previous policy must not be applied once the policy is disabled.
  if (aspectPolicy.isDisabled()) view->cancelScheduledResize("policy-disabled");
}

// Queues no configure pass itself; the view does that from event() when it is shown or reparented
// into a window.
View* VelmoraWindowAccessor::makeWidget(QWidget* parent) const {
  auto* view = new AspectRatioView(parent);
  applyParameters(view);
  return view;
}

void VelmoraWindowAccessor::updateWidget(AspectRatioView* view) const {
  // Compared before applyParameters, which overwrites the view's old style. Afterwards both styles
  // would be equal and the switch from presentation to standard could not be noticed.
  if (chromeStyle == VelmoraWindowChromeStyle::standard &&
      view->chromeStyle == VelmoraWindowChromeStyle::iPhoneMirroringPresentation)
    view->restoreDashboardSizeOnNextStandardConfigure("presentation-to-standard-update");
  applyParameters(view);
  view->scheduleConfigureWindow("updateWidget");
}

// The helper sits among the window's contents, so it lets mouse events through, paints no
// background and takes no focus.
View::AspectRatioView(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  setFocusPolicy(Qt::NoFocus);
}

// The window can outlive this view, so the pending token is cleared and the event filter removed.
View::~AspectRatioView() {
  deferral_.clearConfigureToken();
  if (observedWindow_) observedWindow_->removeEventFilter(this);
}

// window() returns the widget itself when it has no parent window. That counts as no host, so the
// helper never styles itself.
QWidget* View::hostWindow() const {
  QWidget* w = window();
  return w == this ? nullptr : w;
}

bool View::event(QEvent* event) {
  const bool handled = QWidget::event(event);
  if (event->type() == QEvent::ParentChange || event->type() == QEvent::Show) {
    QWidget* host = hostWindow();
    // Repeated show events in the same window queue nothing. A null host is recorded too, so
    // leaving window A and returning to it counts as a move again.
    if (host != lastWindow_) {
      lastWindow_ = host;
      viewDidMoveToWindow();
    }
  }
  return handled;
}

void View::viewDidMoveToWindow() { scheduleConfigureWindow("viewDidMoveToWindow"); }

void View::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  enforceAspectRatio(hostWindow(), "layout");
}

// Returns the base result without consuming the resize, so the window still handles it. The
// comparison ignores events from any window other than the one observed now.
bool View::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Resize && watched == observedWindow_) observedWindowResized(observedWindow_);
  return QWidget::eventFilter(watched, event);
}

void View::observedWindowResized(QWidget* window) { enforceAspectRatio(window, "windowDidResize"); }

// Leaves the previous window before joining the new one. Removing the filter first keeps a single
// registration when repeated configure passes name the same window.
void View::observeResizes(QWidget* window) {
  if (observedWindow_) observedWindow_->removeEventFilter(this);
  window->removeEventFilter(this);
  window->installEventFilter(this);
  observedWindow_ = window;
}

void View::scheduleConfigureWindow(const std::string& reason) {
  if (!hostWindow()) {
    log().info("[VelmoraWindowChrome] configure schedule skipped reason=%s branch=no-window", reason);
    return;
  }
  // Each request gets a token, and a block whose token is no longer accepted does nothing. If a
  // move to a window and an update are both queued before the first block runs, the later request
  // does the work.
  const auto token = deferral_.scheduleConfigure();
  log().debug("[VelmoraWindowChrome] configure scheduled reason=%{public}s", reason);
  QPointer<View> self(this);
  S::queue().async([self, token, reason] {
    if (!self) return;
    if (self->deferral_.takeConfigure(token)) self->configureWindow(reason + "-deferred");
    else log().debug("[VelmoraWindowChrome] configure skipped reason=%{public}s branch=superseded", reason);
  });
}

// The order matters: the minimum and launch size come first, then the style, which switches the
// decorations, then the placement check, which looks at the frame. Resizes are observed from the
// end of the first pass on.
void View::configureWindow(const std::string& reason) {
  QWidget* window = hostWindow();
  if (!window) {
    log().info("[VelmoraWindowChrome] configure skipped reason=%s branch=no-window", reason);
    return;
  }
  const bool force = restoreDashboardOnNextStandardConfigure_;
  // Cleared as soon as it is read, whichever style is active, so one request forces at most one
  // restore.
  restoreDashboardOnNextStandardConfigure_ = false;
  if (chromeStyle == VelmoraWindowChromeStyle::standard) {
    // Qt grows a window to a new minimum at once; the launch-size rule
    // judges the size the window had before.
    sizeBeforeMinimum_ = contentOf(window);
    window->setMinimumSize(rounded(dashboardMinSize));
    enforceDashboardLaunchSizeIfNeeded(window, reason, force);
    // Valid just for the call above; later checks have to measure the window itself.
    sizeBeforeMinimum_.reset();
  }
  applyChromeStyle(window, reason);
  normalizeStandardWindowPlacementIfNeeded(window, reason);
  QWidget* bar = S::toolbar(window);
  log().info("[VelmoraWindowChrome] configured reason=%s policy=%{public}s chromeStyle=%{public}s alwaysOnTop=%{bool}d "
             "presentationStandardControlsVisible=%{bool}d presentationStandardTitlebarEnabled=%{bool}d "
             "toolbarPresent=%{bool}d toolbarVisible=%{bool}d boundsWidth=%f boundsHeight=%f",
             reason, aspectPolicy.logDescription(), toString(chromeStyle), alwaysOnTop,
             presentationStandardControlsVisible, presentationStandardTitlebarEnabled, bar != nullptr,
             bar != nullptr && bar->isVisible(), double(width()), double(height()));
  observeResizes(window);
  enforceAspectRatio(window, reason);
}

// The presentation branch hands over to VelmoraPresentationWindowChrome and returns. The standard
// branch undoes that work step by step: identifier, title-bar views, look, toolbar, palette and
// background fills.
void View::applyChromeStyle(QWidget* window, const std::string& reason) {
  if (chromeStyle == VelmoraWindowChromeStyle::iPhoneMirroringPresentation) {
    VelmoraPresentationWindowChrome::apply(window, "VelmoraWindowChrome-" + reason, alwaysOnTop,
                                           presentationStandardControlsVisible, presentationStandardTitlebarEnabled);
    const unsigned long mask = S::styleMask(window);
    QWidget* bar = S::toolbar(window);
    const bool buttonsHidden = S::decorationsHidden(window);
    log().info(
        "[VelmoraWindowChrome] style branch=iPhoneMirroringPresentation reason=%{public}s alwaysOnTop=%{bool}d "
        "presentationStandardControlsVisible=%{bool}d presentationStandardTitlebarEnabled=%{bool}d titled=%{bool}d "
        "toolbarHidden=%{bool}d fullSizeContent=%{bool}d closeHidden=%{bool}d miniaturizeHidden=%{bool}d "
        "zoomHidden=%{bool}d hasShadow=%{bool}d transparentPanelBacking=%{bool}d windowLevel=%ld",
        reason, alwaysOnTop, presentationStandardControlsVisible, presentationStandardTitlebarEnabled,
        bool(mask & S::titled), bar != nullptr && !bar->isVisible(), bool(mask & S::fullSizeContentView), buttonsHidden,
        buttonsHidden, buttonsHidden, S::hasShadow(window), !S::isOpaque(window), S::level(window));
    return;
  }
  // Set first, so that presentation passes still in the queue find a foreign identifier and stop,
  // while the deferred restore queued below finds the one it expects.
  S::setIdentifier(window, S::dashboardIdentifier);
  applyStyleMaskIfSafe(S::styleMask(window) | S::requiredStyleMask, window, reason);
  VelmoraPresentationWindowChrome::setTitlebarChromeHidden(false, window, reason);
  // Decorations with their buttons, the level and the shadow, opaque, in one change.
  S::applyLook(window, {.frameless = false, .floating = alwaysOnTop, .shadow = true, .opaque = true});
  if (QWidget* bar = S::toolbar(window)) bar->setVisible(true);
  window->setWindowTitle("Velmora");
  applyStandardAppearance(window);
  restoreStandardWindowBacking(window, reason);
  const unsigned long mask = S::styleMask(window);
  QWidget* bar = S::toolbar(window);
  const bool buttonsHidden = S::decorationsHidden(window);
  log().info("[VelmoraWindowChrome] style branch=standard reason=%{public}s alwaysOnTop=%{bool}d titled=%{bool}d "
             "toolbarVisible=%{bool}d closeHidden=%{bool}d miniaturizeHidden=%{bool}d zoomHidden=%{bool}d "
             "fullSizeContent=%{bool}d windowLevel=%ld",
             reason, alwaysOnTop, bool(mask & S::titled), bar != nullptr && bar->isVisible(), buttonsHidden,
             buttonsHidden, buttonsHidden, bool(mask & S::fullSizeContentView), S::level(window));
}

// Compares and logs without changing the window, and returns true either way. Callers pass the
// current mask with the required flags added, so a mismatch means one is missing: current 0101
// with required 0110 gives target 0111, while current 0111 stays silent.
bool View::applyStyleMaskIfSafe(unsigned long mask, QWidget* window, const std::string& reason) {
  const unsigned long current = S::styleMask(window);
  if (current != mask)
    log().error("[VelmoraWindowChrome] immutable style mask mismatch reason=%{public}s current=%lu target=%lu", reason,
                current, mask);
  return true;
}

void View::applyStandardAppearance(QWidget* window) {
  // Any mode other than "light" passes false.
  window->setPalette(AppSettings::appearancePalette(appearanceMode == "light"));
}

// Does the work at once and again on a later queue turn, to cover chrome that changes in between.
void View::restoreStandardWindowBacking(QWidget* window, const std::string& reason) {
  QWidget* content = S::contentView(window);
  if (content) content->setAutoFillBackground(true);
  if (QWidget* frame = S::frameView(window)) {
    // The content view has just had its fill switched on, so it is excluded from the clearing.
    clearPresentationBacking(frame, content, reason);
    frame->update();
  }
  QPointer<View> self(this);
  QPointer<QWidget> weakWindow(window);
  S::queue().async([self, weakWindow, reason] {
    if (!self || !weakWindow) return;
    QWidget* window = weakWindow;
    // The window may have switched to the presentation since this was queued; carrying on would
    // give it decorations and an opaque background again.
    if (S::identifier(window) != std::optional<std::string>(S::dashboardIdentifier)) {
      log().debug("[VelmoraWindowChrome] deferred standard restore skipped reason=%{public}s branch=window-changed",
                  reason);
      return;
    }
    const std::string deferred = reason + "-deferred";
    self->applyStandardAppearance(window);
    self->applyStyleMaskIfSafe(S::styleMask(window) | S::requiredStyleMask, window, deferred);
    VelmoraPresentationWindowChrome::setTitlebarChromeHidden(false, window, deferred);
    QWidget* content = S::contentView(window);
    if (content) content->setAutoFillBackground(true);
    if (QWidget* frame = S::frameView(window)) {
      self->clearPresentationBacking(frame, content, deferred);
      frame->update();
    }
    // The floating state comes from the window's current level, where 3 counts as floating, so
    // this pass keeps what the window has now.
    S::applyLook(window, {.frameless = false, .floating = S::level(window) == 3, .shadow = true, .opaque = true});
  });
}

// Recursion stops at the excluded view and so spares everything below it. With no excluded view
// the whole tree is cleared, apart from child windows.
void View::clearPresentationBacking(QWidget* view, QWidget* excluding, const std::string& reason) {
  if (excluding && view == excluding) return;
  // Widgets that don't fill their background are passed over, which avoids needless repaints and
  // log lines.
  if (view->autoFillBackground()) {
    view->setAutoFillBackground(false);
    view->update();
    log().debug("[VelmoraWindowChrome] presentation backing cleared reason=%{public}s viewClass=%{public}s", reason,
                S::className(view));
  }
  for (QWidget* child : view->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
    if (!child->isWindow()) clearPresentationBacking(child, excluding, reason);
}

// Decides twice: once now, to avoid queuing work for a window of acceptable size, and once in the
// queued block, as the size may have changed by then.
void View::enforceDashboardLaunchSizeIfNeeded(QWidget* window, const std::string& reason, bool force) {
  if (!aspectPolicy.isDisabled() || chromeStyle != VelmoraWindowChromeStyle::standard) return;
  const QSizeF content = sizeBeforeMinimum_.value_or(contentOf(window));
  // The size the window would have if the minimum alone had enlarged it, taking the larger value
  // per dimension. With a minimum of 900 x 600, a 360 x 780 window grows to 900 x 780. If the
  // block finds exactly that, it judges the original 360 x 780; any other size is judged as found.
  const QSizeF grown = content.expandedTo(dashboardMinSize);
  if (G::dashboardLaunchAction(content, force) == G::DashboardLaunchAction::none) {
    log().debug("[VelmoraWindowChrome] dashboard size ok reason=%{public}s width=%f height=%f force=%{bool}d", reason,
                content.width(), content.height(), force);
    return;
  }
  QPointer<View> self(this);
  QPointer<QWidget> weakWindow(window);
  S::queue().async([self, weakWindow, reason, force, content, grown] {
    if (!self || !weakWindow || !self->keepsDashboardFrame(weakWindow)) return;
    QWidget* window = weakWindow;
    QSizeF previous = contentOf(window);
    if (previous == grown) previous = content;  // only the minimum changed it meanwhile
    const auto action = G::dashboardLaunchAction(previous, force);
    if (action == G::DashboardLaunchAction::none) return;
    // Resized before it is placed, because both ways of placing it depend on the new size.
    window->resize(rounded(self->dashboardLaunchSize));
    if (action == G::DashboardLaunchAction::restoreOnPrimaryScreen)
      self->placeDashboardWindowOnPrimaryScreen(window, reason);
    else S::centre(window);
    log().info("[VelmoraWindowChrome] dashboard restored from phone-sized window reason=%{public}s force=%{bool}d "
               "previousWidth=%f previousHeight=%f targetWidth=%f targetHeight=%f",
               reason, force, previous.width(), previous.height(), self->dashboardLaunchSize.width(),
               self->dashboardLaunchSize.height());
  });
}

// Only arms a flag; the resize happens when a later configure pass runs in the standard style.
void View::restoreDashboardSizeOnNextStandardConfigure(const std::string& reason) {
  restoreDashboardOnNextStandardConfigure_ = true;
  log().info("[VelmoraWindowChrome] dashboard restore armed reason=%{public}s", reason);
}

void View::normalizeStandardWindowPlacementIfNeeded(QWidget* window, const std::string& reason) {
  if (!aspectPolicy.isDisabled() || chromeStyle != VelmoraWindowChromeStyle::standard) return;
  // Until the window manager has placed and mapped the window, where it is
  // is not known: it can sit for a moment in a new frame at the screen's
  // origin, which the check would take for a window off the allowed area.
  QWindow* handle = window->windowHandle();
  if (!handle || !handle->isExposed()) {
    // Without a native handle there is no expose event to wait for, so this check is dropped.
    if (!handle) return;
    QPointer<View> self(this);
    QPointer<QWidget> weakWindow(window);
    // Comes back through this same method, so the policy, style and exposure are tested afresh
    // once the window is mapped.
    S::whenExposed(handle, [self, weakWindow, reason] {
      if (self && weakWindow) self->normalizeStandardWindowPlacementIfNeeded(weakWindow, reason + "-mapped");
    });
    return;
  }
  QScreen* screen = placementScreen(window);
  if (!screen) return;
  // The whole frame has to lie inside the allowed area; a window that sticks out at one edge is
  // moved as well.
  if (G::dashboardAllowedArea(screen->availableGeometry()).contains(QRectF(S::placedFrame(window)))) return;
  QPointer<View> self(this);
  QPointer<QWidget> weakWindow(window);
  S::queue().async([self, weakWindow, reason] {
    // The style or the owner of the window's size may have changed since the block was queued.
    if (!self || !weakWindow || !self->keepsDashboardFrame(weakWindow)) return;
    QWidget* window = weakWindow;
    QScreen* screen = placementScreen(window);
    if (!screen) return;
    const QRectF allowed = G::dashboardAllowedArea(screen->availableGeometry());
    // Tested again because the user or the window manager may have moved the window meanwhile.
    if (allowed.contains(QRectF(S::placedFrame(window)))) return;
    // Shrinks first, since the origin below is worked out from the frame read after this resize.
    // No returned size means none is needed.
    if (auto size = G::clampedDashboardContentSize(contentOf(window), allowed)) window->resize(rounded(*size));
    S::moveFrameTo(window, G::clampedStandardWindowOrigin(S::placedFrame(window), allowed).toPoint());
    S::makeKeyAndOrderFront(window);
    const QRect frame = S::currentFrame(window);
    log().info("[VelmoraWindowChrome] standard window recentered reason=%{public}s x=%f y=%f width=%f height=%f",
               reason, double(frame.x()), double(frame.y()), double(frame.width()), double(frame.height()));
  });
}

// A step queued on the home page can run after the switch to Easy mode, whose
// window the Easy sizing controller owns by then; the dashboard's minimum
// there would leave it 360 wide, its launch size 1040 x 700.
bool View::keepsDashboardFrame(const QWidget* window) const {
  // The mere presence of the property counts, not its value, so a sizing owner blocks these steps
  // even if it stored false or zero.
  return chromeStyle == VelmoraWindowChromeStyle::standard && !window->property(G::sizeOwnerProperty).isValid();
}

void View::placeDashboardWindowOnPrimaryScreen(QWidget* window, const std::string& reason) {
  // Unlike placementScreen, this doesn't consider the screen the window is on.
  QScreen* screen = primaryOrFirstScreen();
  if (!screen) {
    S::centre(window);
    return;
  }
  const QRectF allowed = G::dashboardAllowedArea(screen->availableGeometry());
  if (auto size = G::clampedDashboardContentSize(contentOf(window), allowed)) window->resize(rounded(*size));
  // Uses the frame size after the possible resize above; the old size would give the wrong origin.
  S::moveFrameTo(window, G::primaryScreenDashboardOrigin(S::currentFrame(window).size(), allowed).toPoint());
  S::makeKeyAndOrderFront(window);
  const QRect frame = S::currentFrame(window);
  log().info("[VelmoraWindowChrome] dashboard placed on primary screen reason=%{public}s x=%f y=%f width=%f height=%f",
             reason, double(frame.x()), double(frame.y()), double(frame.width()), double(frame.height()));
}

// Evaluates and schedules, but doesn't resize here, since it is often called from inside a resize
// event. The correction is left to the queued block in scheduleContentWidth.
void View::enforceAspectRatio(QWidget* window, const std::string& reason) {
  // While the helper's own resize is running, the events it causes must not schedule another one.
  if (!window || isAdjusting_) {
    log().info("[VelmoraWindowChrome] aspect skipped reason=%s adjusting=%{bool}d hasWindow=%{bool}d", reason,
               isAdjusting_, window != nullptr);
    return;
  }
  const QSizeF content = contentOf(window);
  if (aspectPolicy.isDisabled()) {
    cancelScheduledResize(reason);
    log().debug("[VelmoraWindowChrome] aspect skipped reason=%s branch=disabled boundsWidth=%f boundsHeight=%f "
                "contentWidth=%f contentHeight=%f",
                reason, double(width()), double(height()), content.width(), content.height());
    return;
  }
  // The first evaluation uses a minimum of 0, just to sort out unusable heights before the real
  // minimum is measured. The second one supplies the width.
  auto e = G::evaluateAspect(aspectPolicy, content, height(), 0);
  if (e.branch == G::AspectEvaluation::Branch::invalidHeight) {
    log().info("[VelmoraWindowChrome] aspect skipped reason=%s branch=invalid-height height=%f", reason,
               e.invalidHeight);
    return;
  }
  if (e.branch == G::AspectEvaluation::Branch::invalidPhoneHeight) {
    log().info("[VelmoraWindowChrome] aspect skipped reason=%s branch=invalid-phone-height phoneHeight=%f", reason,
               e.invalidHeight);
    return;
  }
  const double minimum = minimumContentWidth(window);
  e = G::evaluateAspect(aspectPolicy, content, height(), minimum);
  if (e.needsResize) {
    log().info(
        "[VelmoraWindowChrome] scheduling aspect reason=%s policy=%{public}s ratio=%f driverHeight=%f contentWidth=%f "
        "contentHeight=%f boundsWidth=%f boundsHeight=%f rawExpectedWidth=%f minimumContentWidth=%f expectedWidth=%f",
        reason, e.policyName, e.ratio, e.driverHeight, content.width(), content.height(), double(width()),
        double(height()), e.rawExpectedWidth, minimum, e.expectedWidth);
    scheduleContentWidth(e.expectedWidth, content.height(), reason, e.policyName);
  } else {
    log().debug(
        "[VelmoraWindowChrome] aspect unchanged reason=%s policy=%{public}s ratio=%f driverHeight=%f contentWidth=%f "
        "contentHeight=%f boundsWidth=%f boundsHeight=%f rawExpectedWidth=%f minimumContentWidth=%f expectedWidth=%f",
        reason, e.policyName, e.ratio, e.driverHeight, content.width(), content.height(), double(width()),
        double(height()), e.rawExpectedWidth, minimum, e.expectedWidth);
  }
}

void View::scheduleContentWidth(double width, double contentHeight, const std::string& reason,
                                const std::string& policyName) {
  // When the request is merged, a block is already waiting and takes its width from deferral_, so
  // no second block is posted.
  if (deferral_.scheduleWidth(width) == G::WindowChromeDeferral::ScheduleOutcome::coalesced) {
    log().debug("[VelmoraWindowChrome] resize coalesced reason=%s policy=%{public}s expectedWidth=%f", reason,
                policyName, width);
    return;
  }
  QPointer<View> self(this);
  S::queue().async([self, reason, policyName, contentHeight] {
    if (!self) return;
    // The policy is read now and not at scheduling time, because it may have been disabled in
    // between.
    const auto run = self->deferral_.beginScheduledRun(self->aspectPolicy.isDisabled());
    if (run.branch == G::WindowChromeDeferral::Run::Branch::policyDisabled) {
      log().info("[VelmoraWindowChrome] resize skipped reason=%s policy=%{public}s branch=policy-disabled", reason,
                 policyName);
      return;
    }
    if (run.branch == G::WindowChromeDeferral::Run::Branch::noPendingWidth) {
      log().info("[VelmoraWindowChrome] resize skipped reason=%s policy=%{public}s branch=no-pending-width", reason,
                 policyName);
      return;
    }
    const double expected = run.width;
    QWidget* window = self->hostWindow();
    if (self->isAdjusting_ || !window) {
      log().info(
          "[VelmoraWindowChrome] resize skipped reason=%s policy=%{public}s adjusting=%{bool}d hasWindow=%{bool}d",
          reason, policyName, self->isAdjusting_, window != nullptr);
      return;
    }
    const QSizeF content = contentOf(window);
    // Also ends the cycle of resize and check: once the width matches within the tolerance, no
    // further resize follows.
    if (!G::differsBeyondTolerance(content.width(), expected)) {
      log().debug(
          "[VelmoraWindowChrome] resize skipped reason=%s policy=%{public}s branch=already-matched contentWidth=%f "
          "contentHeight=%f expectedWidth=%f",
          reason, policyName, content.width(), content.height(), expected);
      return;
    }
    log().info("[VelmoraWindowChrome] applying aspect reason=%s policy=%{public}s contentWidth=%f contentHeight=%f "
               "expectedWidth=%f",
               reason, policyName, content.width(), content.height(), expected);
    // Prefers the live height, so a height change made since scheduling is kept. With a live
    // height of 0 and a captured 780, 780 is used; with a live 800, 800.
    const double height = content.height() > 0 ? content.height() : contentHeight;
    // Set around the resize alone. Events delivered during resize() are ignored, and those
    // arriving later are checked as usual.
    self->isAdjusting_ = true;
    window->resize(rounded({expected, height}));
    // Measured again because the window's size limits can alter the requested width; the log
    // records whether it was accepted.
    const QSizeF after = contentOf(window);
    log().info("[VelmoraWindowChrome] postResizeImmediate reason=%s policy=%{public}s contentWidth=%f contentHeight=%f "
               "expectedWidth=%f accepted=%{bool}d",
               reason, policyName, after.width(), after.height(), expected,
               !G::differsBeyondTolerance(after.width(), expected));
    self->isAdjusting_ = false;
  });
}

void View::cancelScheduledResize(const std::string& reason) {
  // Logs only if a width was actually pending, as this also runs on each aspect check with a
  // disabled policy.
  if (deferral_.cancelPendingWidth())
    log().info("[VelmoraWindowChrome] pending aspect resize cancelled reason=%s", reason);
}

double View::minimumContentWidth(QWidget* window) const {
  const QSize hint = window->minimumSizeHint();
  // Takes the larger of the explicit minimum and the layout's hint, counting an invalid hint as 0.
  // A minimum of 360 with a hint of 402 gives 402; with an invalid hint it stays 360.
  const double contentMin = std::max<double>(window->minimumWidth(), hint.isValid() ? hint.width() : 0);
  // Qt windows have a content minimum only, so no frame minimum adds to it.
  const auto m = G::minimumContentWidth(contentMin, 0, 0);
  log().debug(
      "[VelmoraWindowChrome] minimum content width contentMinWidth=%f frameMinWidth=%f frameDerivedContentWidth=%f "
      "minimumWidth=%f",
      m.contentMinWidth, m.frameMinWidth, m.frameDerivedContentWidth, m.minimumWidth);
  return m.minimumWidth;
}

}  // namespace velmora
