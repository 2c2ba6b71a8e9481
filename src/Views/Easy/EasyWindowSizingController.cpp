/*
 * Keeps the Easy window at the phone's proportions: update collects the view's state, picks a
 * sizing rule and asks for a new frame. The rules take a snapshot from aspectState, let the policy
 * compute a target and pass it to applyContentSize, which queues the frame change. The tracker
 * reports activation, moves and sizes back here, and corner drags go to cornerResize_, which
 * answers through cornerResizeEnded. A user's move, a running corner resize or a newer request can
 * each stop a queued change, so the conditions are checked again when it runs.
 */
#include "Views/Easy/EasyWindowSizingController.h"

#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#include <algorithm>
#include <cmath>

#include "App/Chrome/WindowGeometry.h"
#include "App/Easy/EasyWindowFramePlacement.h"
#include "App/Easy/EasyWindowSizingUpdate.h"
#include "Bluetooth/InputSurfaceDiagnostics.h"
#include "Platform/Queues/DispatchQueue.h"
#include "Platform/Queues/MainQueue.h"
#include "Platform/Queues/NotificationCenter.h"
#include "Platform/Storage/UserDefaults.h"
#include "Utilities/LogFormat.h"
#include "Utilities/QVMFileDiagnostics.h"
#include "Utilities/VelmoraLogger.h"
#include "Views/Chrome/VelmoraPresentationWindowChrome.h"
#include "Views/Chrome/WindowChromeSupport.h"
#include "Views/Easy/EasyFloatingPanelPlacement.h"

namespace velmora {

namespace {

using Sizing = EasyWindowVideoSizing;
using Update = EasyWindowSizingUpdate;
using Placement = EasyWindowFramePlacement;
using Policy = EasyWindowAspectPolicy;

const Logger& log() { return VelmoraLogger::easyMode(); }

// A missing value is logged as -1.0, which keeps it apart from a real size of zero.
std::string optionalNumber(const std::optional<double>& value) {
  return value ? formatLogMessage("%.1f", *value) : std::string("-1.0");
}

// Read from the defaults at each use, so a changed setting reaches the window the next time the
// chrome is applied or reapplied.
bool alwaysOnTop() { return UserDefaults::standard().boolForKey("alwaysOnTop"); }

QSizeF orZero(QSizeF size) { return {Sizing::sanitized(size.width()), Sizing::sanitized(size.height())}; }

}  // namespace

// The tracker gets this object as its listener and the corner resize gets it as its host. Both
// constructors only store the references, so nothing is called back before construction has
// finished.
EasyWindowSizingController::EasyWindowSizingController(DispatchQueue& queue, QObject* parent)
    : QObject(parent), queue_(queue), tracker_(queue, *this), cornerResize_(tracker_, *this) {}

EasyWindowSizingController::EasyWindowSizingController() : EasyWindowSizingController(MainQueue::shared()) {}

// Detaching clears the owner property and removes the tracker's event filter while the members are
// still alive. Work left in the queue finds its QPointer to this object null and does nothing.
EasyWindowSizingController::~EasyWindowSizingController() { detachWindow("deinit"); }

// --- The screen ---

std::optional<QRectF> EasyWindowSizingController::visibleFrame(QWidget* window) const {
  // A window without a screen is measured against the primary one; with no screen at all the
  // answer is empty and the policy gets no visible frame.
  QScreen* screen = window ? window->screen() : nullptr;
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return std::nullopt;
  const double reserve = EasyFloatingPanelPlacement::toolbarReserve;
  const QRectF area(screen->availableGeometry());
  // The toolbars' room above and below, unless the screen is too low for any.
  if (area.height() <= 4 * reserve) return area;
  // With a reserve of 50, an area 1000 high leaves 900, starting 50 further down, while one 200
  // high was returned whole above. More than half of the height is left in either case.
  return area.adjusted(0, reserve, 0, -reserve);
}

// True while the given time is still ahead. At the deadline itself it is false, so automatic
// changes are allowed again from that moment.
bool EasyWindowSizingController::isBeforeNow(TimePoint until) const { return queue_.now() < until; }

// --- Update ---

void EasyWindowSizingController::update(const Inputs& in, const std::string& reason) {
  const int rotation = Sizing::normalizedRotation(in.rotationDegrees);
  const double requiredWidth = Sizing::sanitized(in.minimumContentWidth);
  // The old rotation, minimum width and presence of a picture are read before the fields are
  // overwritten below; the decision further down compares them with the new ones.
  const std::optional<int> previousRotation = lastAppliedRotationDegrees_;
  const double previousMinimumWidth = minimumContentWidth_;
  const bool hadVideoFrame = videoFrameSize_.has_value();

  // This also has to come before the assignments, because the effective height of the previous
  // update is one of its inputs.
  const auto chrome = Update::effectiveTopChrome(in.topChromeHeight, in.minimumTopChromeHeight,
                                                 in.standardTitlebarEnabled, effectiveTopChromeHeight_,
                                                 in.contentSize.height(), in.phoneSurfaceAvailableSize.height());

  displayedPhoneSize_ = in.displayedPhoneSize;
  reportedTopChromeHeight_ = in.topChromeHeight;
  effectiveTopChromeHeight_ = chrome.effective;
  minimumTopChromeHeight_ = in.minimumTopChromeHeight;
  minimumContentWidth_ = requiredWidth;
  countsWindowLayoutInsetAsChrome_ = in.countsWindowLayoutInsetAsChrome;
  standardControlsVisible_ = in.standardControlsVisible;
  standardTitlebarEnabled_ = in.standardTitlebarEnabled;
  phoneSurfaceAvailableHeight_ = in.phoneSurfaceAvailableSize.height();
  videoFrameSize_ = in.videoFrameSize;
  rotationDegrees_ = rotation;
  // Recorded whether or not a window is there to be turned, so a rotation counts as a change in
  // one update only: going from 0 to 90, this call sees 0 as the previous value and the next call
  // sees 90.
  lastAppliedRotationDegrees_ = rotation;

  if (!in.videoFrameSize) {
    // Losing the picture arms the first-picture handling again, so that a later stream is fitted
    // as a first one, and drops a skip left over from the earlier stream.
    hasHandledInitialVideoFrameSizing_ = false;
    skipNextAttachAspectEnforceReason_.reset();
    // The phone left: the window keeps the size the user had with it, as it
    // kept its size when the video came.
    if (hadVideoFrame) waitingAspectEnforcementGate_.hasRequestedStableAspect = true;
  }
  const bool widthChanged = Update::minimumWidthChanged(previousMinimumWidth, requiredWidth);

  log().info(
      "[EasySizing] update reason=%{public}s rotation=%ld previousRotation=%ld displayedPhoneWidth=%f "
      "displayedPhoneHeight=%f videoFrameWidth=%s videoFrameHeight=%s reportedTopChromeHeight=%f "
      "minimumTopChromeHeight=%f minimumContentWidth=%f minimumContentWidthChanged=%{bool}d "
      "effectiveTopChromeHeight=%f topChromeSource=%{public}s measuredTopChromeHeight=%f "
      "countsWindowLayoutInsetAsChrome=%{bool}d standardControlsVisible=%{bool}d standardTitlebarEnabled=%{bool}d "
      "contentWidth=%f contentHeight=%f availableVideoWidth=%f availableVideoHeight=%f hasVideoFrame=%{bool}d "
      "hadVideoFrame=%{bool}d initialVideoFrameSizingHandled=%{bool}d pendingAttachAspectSkip=%{bool}d",
      reason, rotation, previousRotation.value_or(-1), in.displayedPhoneSize.width(), in.displayedPhoneSize.height(),
      optionalNumber(in.videoFrameSize ? std::optional<double>(in.videoFrameSize->width()) : std::nullopt),
      optionalNumber(in.videoFrameSize ? std::optional<double>(in.videoFrameSize->height()) : std::nullopt),
      in.topChromeHeight, in.minimumTopChromeHeight, requiredWidth, widthChanged, chrome.effective, chrome.source,
      chrome.measured, in.countsWindowLayoutInsetAsChrome, in.standardControlsVisible, in.standardTitlebarEnabled,
      in.contentSize.width(), in.contentSize.height(), in.phoneSurfaceAvailableSize.width(),
      in.phoneSurfaceAvailableSize.height(), in.videoFrameSize.has_value(), hadVideoFrame,
      hasHandledInitialVideoFrameSizing_, skipNextAttachAspectEnforceReason_.has_value());

  if (window()) {
    // The minimum is raised before the launch size is worked out, since minimumContentSize reads
    // it back from the widget. Launch sizing may then lower it to its own cap.
    applyMinimumContentWidth(window(), "update-" + reason);
    applyLaunchPreferredContentSizeIfNeeded("update-" + reason);
  } else {
    log().info("[EasyPresentationHeaderWidth] window minimum deferred reason=%{public}s branch=no-window "
               "minimumContentWidth=%f",
               reason, requiredWidth);
  }

  // The gate tells the decision whether the aspect without a picture has been asked for already.
  // It is reset when a window is detached, so a new window starts with the request open.
  const auto decision =
      Update::decide(in.videoFrameSize.has_value(), hadVideoFrame,
                     waitingAspectEnforcementGate_.hasRequestedStableAspect, previousRotation, rotation, widthChanged);
  using B = Update::Branch;
  switch (decision.branch) {
    case B::noVideoFrameRotationEnforce:
      waitingAspectEnforcementGate_.hasRequestedStableAspect = true;
      log().info("[EasySizing] update branch=no-video-frame-rotation-enforce reason=%{public}s from=%ld to=%ld", reason,
                 *previousRotation, rotation);
      // Reading previousRotation here needs a value in it: decide may name a rotation branch only
      // when there was a previous rotation.
      applyRotationResize(*previousRotation, rotation, "default-phone-" + reason);
      break;
    case B::noVideoFrameStable:
      log().debug("[EasySizing] update resize skipped reason=%{public}s branch=no-video-frame-stable", reason);
      break;
    case B::noVideoFrameInitialAspectEnforce:
      // Set before the enforcement, so the request counts as made even when one of the guards in
      // there turns it away.
      waitingAspectEnforcementGate_.hasRequestedStableAspect = true;
      log().info("[EasySizing] update branch=no-video-frame-initial-aspect-enforce reason=%{public}s "
                 "displayedPhoneWidth=%f displayedPhoneHeight=%f",
                 reason, displayedPhoneSize_.width(), displayedPhoneSize_.height());
      enforceCurrentAspectIfNeeded("default-phone-" + reason, std::nullopt);
      break;
    case B::firstVideoFrame:
      // With no window this only logs and the picture stays unhandled; attach calls the same
      // method again once there is a window.
      handleInitialVideoFrameSizingIfNeeded("first-video-frame-" + reason);
      // The rotation was recorded as applied above, so it is acted on now or never.
      if (decision.rotateAfterFirstVideoFrame) applyRotationResize(*previousRotation, rotation, reason);
      break;
    case B::minimumWidthChanged:
      log().info(
          "[EasyPresentationHeaderWidth] aspect enforce requested reason=%{public}s branch=minimum-width-changed "
          "previous=%f next=%f",
          reason, previousMinimumWidth, requiredWidth);
      // An empty driver leaves the choice of the leading side to the policy; cornerResizeEnded is
      // the one caller that names a side.
      enforceCurrentAspectIfNeeded("minimum-content-width-" + reason, std::nullopt);
      break;
    case B::rotationChange: applyRotationResize(*previousRotation, rotation, reason); break;
    case B::noRotationChange:
      log().debug("[EasySizing] update resize skipped reason=%{public}s branch=no-rotation-change", reason);
      break;
  }
}

// Only records what a layout pass found. It changes no state and asks for no frame, so it can be
// called from layout without starting another one.
void EasyWindowSizingController::noteLayout(const std::string& reason) {
  if (!window()) {
    log().debug("[EasySizing] layout observed reason=%{public}s branch=no-window", reason);
    return;
  }
  const QSizeF content = tracker_.contentSize();
  log().debug("[EasySizing] layout observed reason=%{public}s contentWidth=%f contentHeight=%f hasVideoFrame=%{bool}d "
              "videoFrameWidth=%s videoFrameHeight=%s initialVideoFrameSizingHandled=%{bool}d "
              "pendingAttachAspectSkip=%{bool}d rotation=%ld",
              reason, content.width(), content.height(), videoFrameSize_.has_value(),
              optionalNumber(videoFrameSize_ ? std::optional<double>(videoFrameSize_->width()) : std::nullopt),
              optionalNumber(videoFrameSize_ ? std::optional<double>(videoFrameSize_->height()) : std::nullopt),
              hasHandledInitialVideoFrameSizing_, skipNextAttachAspectEnforceReason_.has_value(), rotationDegrees_);
}

// --- Attachment ---

void EasyWindowSizingController::attach(QWidget* w, const std::string& reason) {
  // The same window again needs its chrome configured and perhaps its first picture handled, but
  // no launch size and no aspect enforcement, which would undo a size the user chose since. Null
  // while nothing is tracked also ends up here and is only logged.
  if (w == window()) {
    scheduleConfigureWindow(reason);
    handleInitialVideoFrameSizingIfNeeded(reason);
    log().debug("[EasySizing] attach aspect enforce skipped reason=reattach-%{public}s branch=same-window", reason);
    return;
  }
  // The old window is released first, also when the new one is null, so that its pending work and
  // flags do not carry over to the next.
  detachWindow("reattach-" + reason);
  if (!w) {
    log().info("[EasySizing] attach skipped reason=%{public}s branch=no-window", reason);
    return;
  }
  // The tracker's event filter displaces nobody: there is no delegate to forward to.
  log().info("[EasySizing] delegate installed reason=%{public}s hadPreviousDelegate=%{bool}d", reason, false);
  // For a window that is active already, track calls activated() before it returns, so the chrome
  // may be reapplied in the middle of attaching.
  tracker_.track(w);
  w->setProperty(WindowGeometry::sizeOwnerProperty, QStringLiteral("EasySizing"));
  // This matters when a window is attached before the first update: that update then has a
  // rotation to compare with, and a different one counts as a change.
  if (!lastAppliedRotationDegrees_) {
    lastAppliedRotationDegrees_ = rotationDegrees_;
    log().info("[EasySizing] initial rotation seeded rotation=%ld", rotationDegrees_);
  }
  // The chrome is only queued here, while the sizing below runs at once and may still see the
  // title bar; refitAfterDecorationsWentAway makes up for that. The first-picture handling has to
  // come before the enforcement, because it leaves the skip reason which the enforcement consumes.
  scheduleConfigureWindow(reason);
  applyLaunchPreferredContentSizeIfNeeded("attach-" + reason);
  handleInitialVideoFrameSizingIfNeeded(reason);
  enforceCurrentAspectAfterAttachIfNeeded("attach-" + reason);
}

void EasyWindowSizingController::detachWindow(const std::string& reason) {
  QWidget* w = window();
  // The window may have been destroyed already. The tracker is stopped all the same, since its
  // event filter sits on the application and not on the window.
  if (!w) {
    tracker_.stop();
    return;
  }
  log().info("[EasySizing] delegate restored reason=%{public}s restoredPreviousDelegate=%{bool}d", reason, false);
  // An invalid QVariant removes the dynamic property, so the window no longer names an owner of
  // its size.
  w->setProperty(WindowGeometry::sizeOwnerProperty, QVariant());
  // Emptying the tokens cancels queued work: the callbacks still run, but find no token equal to
  // their own and return.
  pendingConfigureToken_.reset();
  pendingProgrammaticFrameToken_.reset();
  waitingAspectEnforcementGate_ = {};
  cornerResize_.reset();
  chromeKeyState_.reset();
  tracker_.stop();
  // These two belong to one window and start over with the next. The position the user chose and
  // the last applied rotation are kept.
  hasAppliedLaunchPreferredContentSize_ = false;
  launchSizedWithTitleBar_ = false;
}

// --- Chrome ---

void EasyWindowSizingController::scheduleConfigureWindow(const std::string& reason) {
  if (!window()) {
    configureWindow(reason);
    return;
  }
  // The number is unique across chrome and frame requests. Each new request overwrites the pending
  // one, so of several configure calls made before the queue runs, only the last reaches
  // configureWindow.
  const std::uint64_t token = ++nextToken_;
  pendingConfigureToken_ = token;
  log().debug("[EasySizing] configure scheduled reason=%{public}s", reason);
  QPointer<EasyWindowSizingController> weak(this);
  queue_.async([weak, token, reason] {
    // An emptied token differs from any number, so this test covers both a newer request and a
    // detached window.
    if (!weak || weak->pendingConfigureToken_ != token) return;
    weak->pendingConfigureToken_.reset();
    weak->configureWindow(reason + "-deferred");
  });
}

void EasyWindowSizingController::configureWindow(const std::string& reason) {
  QWidget* w = window();
  if (!w) {
    log().info("[EasySizing] configure skipped reason=%{public}s branch=no-window", reason);
    return;
  }
  VelmoraPresentationWindowChrome::apply(w, "EasySizing-" + reason, alwaysOnTop(), standardControlsVisible_,
                                         standardTitlebarEnabled_);
  // The window is looked up again in case it was detached or destroyed while the chrome was being
  // applied.
  if (!window()) return;
  refitAfterDecorationsWentAway(reason);
  // A change of focus before the window became a presentation window was
  // skipped by the chrome, and the window system reports no second one:
  // the chrome answers the state the window is in now.
  if (chromeKeyState_ != w->isActiveWindow()) {
    // With no recorded state, an active window is reported as activated and an inactive one needs
    // nothing. With true recorded and the window now inactive, the missed deactivation is made up
    // for.
    if (w->isActiveWindow()) activated();
    else if (chromeKeyState_) deactivated();
  }
  applyMinimumContentWidth(w, "configure-" + reason);
  const QSizeF content = tracker_.contentSize();
  QWidget* bar = WindowChromeSupport::toolbar(w);
  log().info("[EasySizing] configured reason=%{public}s presentation=iPhoneMirroring standardControlsVisible=%{bool}d "
             "standardTitlebarEnabled=%{bool}d titled=%{bool}d toolbarHidden=%{bool}d contentWidth=%f contentHeight=%f "
             "rotation=%ld minimumTopChromeHeight=%f minimumContentWidth=%f transparentPanelBacking=%{bool}d "
             "windowLevel=%ld",
             reason, standardControlsVisible_, standardTitlebarEnabled_, !WindowChromeSupport::decorationsHidden(w),
             bar != nullptr && !bar->isVisible(), content.width(), content.height(), rotationDegrees_,
             minimumTopChromeHeight_, minimumContentWidth_, !WindowChromeSupport::isOpaque(w),
             WindowChromeSupport::level(w));
}

void EasyWindowSizingController::reapplyChrome(const char* reason) {
  if (!window()) {
    configureWindow(reason);
    return;
  }
  // Unlike configureWindow, this leaves the minimum width and the recorded focus state alone. It
  // is what the activation handlers call, and configureWindow may call those in turn, so calling
  // configureWindow from here with a window present would risk a loop.
  VelmoraPresentationWindowChrome::reapplyAfterSystemChromeUpdate(
      window(), std::string("EasySizing-") + reason, alwaysOnTop(), standardControlsVisible_, standardTitlebarEnabled_);
  if (window()) refitAfterDecorationsWentAway(reason);
}

// The window was sized to fit the screen with its title bar, which the
// chrome has taken away since, the native window kept: it is sized again,
// once, for the room that frees.
void EasyWindowSizingController::refitAfterDecorationsWentAway(const std::string& reason) {
  // It happens once because the launch sizing that follows records launchSizedWithTitleBar_ anew,
  // now as false with the decorations gone. If that sizing is put off, by a running corner resize
  // for instance, the flag stays set and the next chrome pass tries again.
  if (!launchSizedWithTitleBar_ || !WindowChromeSupport::decorationsHidden(window())) return;
  hasAppliedLaunchPreferredContentSize_ = false;
  applyLaunchPreferredContentSizeIfNeeded("attach-" + reason);
  enforceCurrentAspectAfterAttachIfNeeded("attach-" + reason);
}

// On X11 a window's key and main states are one: its activation. The
// reasons keep the names the log has always had.
void EasyWindowSizingController::activated() {
  // The state is noted only for a window that already carries the presentation identifier. Before
  // that it stays empty, which is how configureWindow knows that the chrome still has to answer an
  // active window.
  if (isPresentation()) chromeKeyState_ = true;
  reapplyChrome("windowDidBecomeKey");
  reapplyChrome("windowDidBecomeMain");
}

void EasyWindowSizingController::deactivated() {
  if (isPresentation()) chromeKeyState_ = false;
  reapplyChrome("windowDidResignKey");
  reapplyChrome("windowDidResignMain");
}

bool EasyWindowSizingController::isPresentation() const {
  // The identifier comes back as an optional, so a window without one compares as different and is
  // not a presentation window.
  return window() && WindowChromeSupport::identifier(window()) ==
                         std::optional<std::string>(VelmoraPresentationWindowChrome::presentationWindowIdentifier);
}

// --- Minimums ---

void EasyWindowSizingController::applyMinimumContentWidth(QWidget* w, const std::string& reason) {
  const double required = Sizing::sanitized(minimumContentWidth_);
  // Written as a negated comparison so that NaN would be turned away too, along with zero and
  // negative widths.
  if (!(required > 0)) {
    log().info("[EasyPresentationHeaderWidth] window minimum skipped reason=%{public}s branch=invalid-minimum "
               "minimumContentWidth=%f",
               reason, required);
    return;
  }
  if (!w) return;
  const QSizeF current = w->minimumSize();
  // An empty answer means that the present minimum will do. This method therefore raises the width
  // and does not take a larger minimum away.
  const auto next = Update::raisedMinimumContentWidth(current.width(), required);
  if (!next) {
    log().debug("[EasyPresentationHeaderWidth] window minimum unchanged reason=%{public}s contentMinWidth=%f "
                "requiredContentMinWidth=%f",
                reason, current.width(), required);
    return;
  }
  // Qt keeps one minimum, the content's (WM_NORMAL_HINTS); the frame's follows from it.
  w->setMinimumSize(int(std::ceil(*next)), int(std::ceil(std::max(current.height(), 0.0))));
  log().info("[EasyPresentationHeaderWidth] window minimum applied reason=%{public}s previousContentMinWidth=%f "
             "nextContentMinWidth=%f nextFrameMinWidth=%f requiredContentMinWidth=%f",
             reason, current.width(), *next, *next + tracker_.frameExtra().width(), required);
}

QSizeF EasyWindowSizingController::minimumContentSize(QWidget* w) const {
  const QSizeF contentMin = w ? QSizeF(w->minimumSize()) : QSizeF(0, 0);
  const QSizeF extra = w == window() ? tracker_.frameExtra() : QSizeF(0, 0);
  // The frame's minimum is derived from the content's and converted back. A content minimum of 300
  // by 0 with decorations of 8 by 30 gives 308 by 30 and then 300 by 0 again; without decorations
  // the frame height stays 0 and the converted size becomes 0 by 0.
  const QSizeF frameMin = contentMin + extra;
  const QSizeF frameMinContent = frameMin.width() > 0 && frameMin.height() > 0 ? frameMin - extra : QSizeF(0, 0);
  const QSizeF result = Update::minimumContentSize(contentMin, frameMinContent, minimumContentWidth_);
  log().debug(
      "[EasySizing] minimum content size contentMinWidth=%f contentMinHeight=%f frameMinWidth=%f frameMinHeight=%f "
      "frameContentWidth=%f frameContentHeight=%f toolbarMinimumWidth=%f minimumWidth=%f minimumHeight=%f",
      contentMin.width(), contentMin.height(), frameMin.width(), frameMin.height(), frameMinContent.width(),
      frameMinContent.height(), minimumContentWidth_, result.width(), result.height());
  return result;
}

double EasyWindowSizingController::effectiveTopChromeHeight(QWidget* w) const {
  const double s = Sizing::sanitized(effectiveTopChromeHeight_);
  // The required minimum wins over a smaller stored height: 20 with a minimum of 28 gives 28, and
  // 40 gives 40. With nothing usable stored the minimum alone counts, never below zero.
  const double result = s > 0 ? std::max(s, minimumTopChromeHeight_) : std::max(minimumTopChromeHeight_, 0.0);
  log().debug("[EasySizing] effective top chrome read storedHeight=%f sanitizedHeight=%f reportedTopChromeHeight=%f "
              "currentContentHeight=%f availableVideoHeight=%f",
              effectiveTopChromeHeight_, result, reportedTopChromeHeight_, w ? double(w->height()) : 0.0,
              phoneSurfaceAvailableHeight_);
  return result;
}

double EasyWindowSizingController::effectiveNonVideoHeight(QWidget* w) const {
  const double controlBar = effectiveTopChromeHeight(w);
  const double contentHeight = w ? double(w->height()) : 0.0;
  const double layoutHeight = w ? WindowChromeSupport::contentLayoutHeight(w) : 0.0;
  // What the content layout leaves free counts as chrome only when the view asked for it. With a
  // window 800 high, a layout height of 772 and a control bar of 40, the total is 68 when the
  // inset counts and 40 when it does not; the measured 28 is logged in both cases.
  const double measuredInset = std::max(contentHeight - layoutHeight, 0.0);
  const double inset = countsWindowLayoutInsetAsChrome_ ? measuredInset : 0;
  const double total = controlBar + inset;
  log().debug("[EasySizing] effective non-video height controlBarHeight=%f layoutInsetHeight=%f "
              "measuredLayoutInsetHeight=%f countsWindowLayoutInsetAsChrome=%{bool}d totalNonVideoHeight=%f "
              "contentHeight=%f contentLayoutHeight=%f",
              controlBar, inset, measuredInset, countsWindowLayoutInsetAsChrome_, total, contentHeight, layoutHeight);
  QVMFileDiagnostics::log(
      "EASYSIZING nonVideo=" + shortestDecimalText(total) + " controlBar=" + shortestDecimalText(controlBar) +
      " storedTopChrome=" + shortestDecimalText(effectiveTopChromeHeight_) +
      " reportedTopChrome=" + shortestDecimalText(reportedTopChromeHeight_) + " minimumTopChrome=" +
      shortestDecimalText(minimumTopChromeHeight_) + " layoutInset=" + shortestDecimalText(measuredInset) +
      " countsInset=" + (countsWindowLayoutInsetAsChrome_ ? "true" : "false") + " contentH=" +
      shortestDecimalText(contentHeight) + " surfaceAvailH=" + shortestDecimalText(phoneSurfaceAvailableHeight_));
  return total;
}

// --- Frame application ---

void EasyWindowSizingController::applyContentSize(QSizeF requested, const std::string& reason,
                                                  const std::string& source) {
  if (!window()) {
    log().info("[EasySizing] apply skipped reason=%{public}s source=%{public}s branch=no-window", reason, source);
    return;
  }
  // The user's move wins: a request made in this time is dropped, not postponed, so a later update
  // or event has to bring it up again.
  if (isBeforeNow(suppressAutomaticFrameChangesUntil_)) {
    log().info("[EasySizing] apply skipped reason=%{public}s source=%{public}s branch=user-window-move", reason,
               source);
    return;
  }
  // A window of no size is never what a rule meant.
  if (!Sizing::isUsable(requested)) {
    log().info("[EasySizing] apply skipped reason=%{public}s source=%{public}s branch=invalid-size "
               "requestedContentWidth=%f requestedContentHeight=%f",
               reason, source, requested.width(), requested.height());
    return;
  }
  // The policy answers with everything needed below: the size cut to the screen, the frame that
  // gives this size, and whether that frame differs from the present one.
  const auto placed = Policy::frameFor(aspectState(), requested);
  if (placed.clampedToScreen)
    log().info("[EasySizing] clamp decision didClamp=%{bool}d contentWidth=%f contentHeight=%f maximumContentWidth=%f "
               "maximumContentHeight=%f clampedWidth=%f clampedHeight=%f",
               placed.didClamp, requested.width(), requested.height(), placed.maximum.width(), placed.maximum.height(),
               placed.clamped.width(), placed.clamped.height());
  else
    log().info("[EasySizing] clamp skipped branch=no-screen contentWidth=%f contentHeight=%f", requested.width(),
               requested.height());
  // From here on the clamped size is what counts; the requested one is carried along only for the
  // log.
  const QSizeF clamped = placed.clamped;
  const QRectF& target = placed.target;
  // With a picture, a minimum wider than the screen lets the window take in
  // the picture's proportions would hold it at the wrong ones.
  if (videoFrameSize_ && placed.clampedToScreen && placed.didClamp)
    applyLaunchMinimumContentSizeIfNeeded(window(), clamped, reason);
  if (placed.changes) {
    log().info(
        "[EasySizing] apply frame reason=%{public}s source=%{public}s requestedContentWidth=%f "
        "requestedContentHeight=%f clampedContentWidth=%f clampedContentHeight=%f targetFrameX=%f targetFrameY=%f "
        "targetFrameWidth=%f targetFrameHeight=%f",
        reason, source, requested.width(), requested.height(), clamped.width(), clamped.height(), target.x(),
        target.y(), target.width(), target.height());
    logWindowGeometryProbe(reason, source + "-before-scheduled-setFrame", requested, clamped);
    // The frame is queued and not set on the spot, so the caller still sees the old geometry when
    // this returns.
    scheduleProgrammaticFrameApply(target, requested, clamped, reason, source);
  } else {
    const QRectF current = tracker_.frame();
    log().debug("[EasySizing] apply skipped reason=%{public}s source=%{public}s branch=already-matched frameWidth=%f "
                "frameHeight=%f",
                reason, source, current.width(), current.height());
  }
}

void EasyWindowSizingController::scheduleProgrammaticFrameApply(const QRectF& target, QSizeF requested, QSizeF clamped,
                                                                const std::string& reason, const std::string& source) {
  if (!window()) {
    log().info("[EasySizing] scheduled apply skipped reason=%{public}s source=%{public}s branch=no-window", reason,
               source);
    return;
  }
  // Taking a new number makes any frame still waiting obsolete. When launch sizing and aspect
  // enforcement both ask within one call, the later of the two is the one carried out.
  const std::uint64_t token = ++nextToken_;
  pendingProgrammaticFrameToken_ = token;
  // Reading winId() for the log also gives the widget a native window if it has none yet.
  log().info("[EasySizing] scheduled frame apply reason=%{public}s source=%{public}s windowNumber=%ld "
             "targetFrameWidth=%f targetFrameHeight=%f",
             reason, source, static_cast<long>(window()->winId()), target.width(), target.height());
  // Neither this object nor the window is kept alive by the queue, so both are held weakly and
  // checked on arrival. The frame, sizes and texts are copied, because the caller's are gone by
  // then.
  QPointer<EasyWindowSizingController> weak(this);
  QPointer<QWidget> weakWindow(window());
  queue_.async([weak, weakWindow, token, target, requested, clamped, reason, source] {
    if (!weak) return;
    EasyWindowSizingController& self = *weak;
    if (self.pendingProgrammaticFrameToken_ != token) {
      log().debug("[EasySizing] scheduled apply skipped reason=%{public}s source=%{public}s branch=superseded", reason,
                  source);
      return;
    }
    // The request is spent from here on: when one of the checks below turns it away, it is not
    // tried again.
    self.pendingProgrammaticFrameToken_.reset();
    // A target computed for one window must not be applied to another that was attached in the
    // meantime.
    if (!weakWindow || weakWindow.data() != self.window()) {
      log().info("[EasySizing] scheduled apply skipped reason=%{public}s source=%{public}s branch=window-changed",
                 reason, source);
      return;
    }
    // A corner resize may have started since the request was queued, and setting a frame now would
    // pull the window out from under the drag.
    if (self.cornerResize_.isActive()) {
      log().info("[EasySizing] scheduled apply skipped reason=%{public}s source=%{public}s branch=live-resize", reason,
                 source);
      return;
    }
    if (self.isBeforeNow(self.suppressAutomaticFrameChangesUntil_)) {
      log().info("[EasySizing] scheduled apply skipped reason=%{public}s source=%{public}s branch=user-window-move",
                 reason, source);
      return;
    }
    const QRectF current = self.tracker_.frame();
    // Compared again with the live frame, as the window may have reached the target by another way
    // while the request waited.
    if (Placement::differs(current, target)) {
      self.logWindowGeometryProbe(reason, source + "-before-setFrame", requested, clamped);
      self.applyProgrammaticFrame(target, requested, clamped, reason, source);
    } else {
      log().debug("[EasySizing] scheduled apply skipped reason=%{public}s source=%{public}s branch=already-matched "
                  "frameWidth=%f frameHeight=%f",
                  reason, source, current.width(), current.height());
    }
  });
}

void EasyWindowSizingController::applyProgrammaticFrame(const QRectF& target, QSizeF requested, QSizeF clamped,
                                                        const std::string& reason, const std::string& source) {
  // Setting the frame and posting the notification both run other code, which may destroy the
  // window, so it is held by a QPointer and tested after each.
  QPointer<QWidget> w(window());
  // While this is set, moved() and enforceCurrentAspectIfNeeded() return early, so events and
  // observers that run during the change cannot start another one or record it as the user's
  // choice. It has to be cleared on every way out.
  isApplyingProgrammaticFrame_ = true;
  tracker_.setFrame(target);
  // A position is updated only if the user had chosen one. Otherwise this automatic placement
  // would itself start to count as a preference.
  if (userPreferredWindowTopLeft_ && w) userPreferredWindowTopLeft_ = tracker_.frame().topLeft();
  NotificationCenter::defaultCenter().post(easyModeProgrammaticWindowFrameDidChange, w.data(),
                                           {{"source", source}, {"reason", reason}});
  if (w)
    log().info(
        "[EasySizing] programmatic frame notification posted reason=%{public}s source=%{public}s windowNumber=%ld "
        "frame=%{public}s",
        reason, source, static_cast<long>(w->winId()), InputSurfaceDiagnostics::rectString(tracker_.frame()));
  logWindowGeometryProbe(reason, source + "-after-setFrame", requested, clamped);
  isApplyingProgrammaticFrame_ = false;
}

void EasyWindowSizingController::logWindowGeometryProbe(const std::string& reason, const std::string& source,
                                                        QSizeF requested, QSizeF clamped) const {
  QWidget* w = window();
  if (!w) return;
  const QRectF f = tracker_.frame();
  const QSizeF content = tracker_.contentSize();
  QWidget* view = WindowChromeSupport::contentView(w);
  const QSizeF bounds = view ? QSizeF(view->size()) : QSizeF(0, 0);
  // Without a separate content view, the window's own rectangle stands in for the layout.
  const QRectF layout = view && view != w ? QRectF(view->geometry()) : QRectF(w->rect());
  const double nv = effectiveNonVideoHeight(w);
  // The width that the picture's height calls for: with a phone of 390 by 844, a content height of
  // 884 and 40 of chrome, 844 remain and the expected width is 390. It is -1 when the phone has no
  // height to divide by.
  const double expected =
      displayedPhoneSize_.height() > 0
          ? displayedPhoneSize_.width() / displayedPhoneSize_.height() * std::max(content.height() - nv, 0.0)
          : -1;
  log().info(
      "[EasyGeometryProbe] window reason=%{public}s source=%{public}s frameWidth=%f frameHeight=%f contentWidth=%f "
      "contentHeight=%f contentBoundsWidth=%f contentBoundsHeight=%f layoutRectX=%f layoutRectY=%f "
      "layoutRectWidth=%f layoutRectHeight=%f safeLeft=%f safeRight=%f safeTop=%f safeBottom=%f nonVideoHeight=%f "
      "requestedContentWidth=%f requestedContentHeight=%f clampedContentWidth=%f clampedContentHeight=%f "
      "displayedPhoneWidth=%f displayedPhoneHeight=%f expectedWidthFromSurfaceHeight=%f",
      reason, source, f.width(), f.height(), content.width(), content.height(), bounds.width(), bounds.height(),
      layout.x(), layout.y(), layout.width(), layout.height(), 0.0, 0.0, 0.0, 0.0, nv, requested.width(),
      requested.height(), clamped.width(), clamped.height(), displayedPhoneSize_.width(), displayedPhoneSize_.height(),
      expected);
}

// --- User moves ---

void EasyWindowSizingController::moved() {
  // A move that happens while this class sets the frame is its own work and must not be stored as
  // the user's position.
  if (isApplyingProgrammaticFrame_ || !window()) return;
  suppressAutomaticFrameChanges("windowWillMove");
  // The frame's corner is stored, decorations included, matching the frame coordinates that
  // aspectState hands to the policy beside it.
  userPreferredWindowTopLeft_ = tracker_.frame().topLeft();
  suppressAutomaticFrameChanges("windowDidMove");
}

void EasyWindowSizingController::suppressAutomaticFrameChanges(const std::string& reason) {
  // Clearing the token drops a frame queued before the move; the deadline holds off the ones asked
  // for after it. Each further move pushes the deadline on.
  pendingProgrammaticFrameToken_.reset();
  suppressAutomaticFrameChangesUntil_ = queue_.now() + userMoveSuppression;
  // The duration is written into the text and not taken from userMoveSuppression, so the two have
  // to be changed together.
  log().debug("[EasySizing] automatic frame changes suppressed reason=%{public}s duration=0.75", reason);
}

// --- Sizing rules ---

void EasyWindowSizingController::enforceCurrentAspectIfNeeded(const std::string& reason,
                                                              std::optional<EasyWindowResizeDriver> forcedDriver) {
  if (isApplyingProgrammaticFrame_) {
    log().debug("[EasySizing] enforce skipped reason=%{public}s branch=programmatic-frame", reason);
    return;
  }
  if (isBeforeNow(suppressAutomaticFrameChangesUntil_)) {
    log().info("[EasySizing] enforce skipped reason=%{public}s branch=user-window-move", reason);
    return;
  }
  if (!window()) {
    log().info("[EasySizing] enforce skipped reason=%{public}s branch=no-window", reason);
    return;
  }
  // During a drag the proposals already keep the aspect. The enforcement follows at the end, when
  // cornerResizeEnded comes in with the resize no longer active.
  if (cornerResize_.isActive()) {
    log().debug("[EasySizing] enforce skipped reason=%{public}s branch=live-resize", reason);
    return;
  }
  const EasyWindowAspectState state = aspectState();
  const QSizeF content = state.content;
  // The policy only computes. An unchanged result and an invalid one both leave the window as it
  // is, but are logged apart, so a missing phone size can be told from a window that fits already.
  const auto enforcement = Policy::enforce(state, forcedDriver);
  using Outcome = Policy::Enforcement::Outcome;
  if (enforcement.outcome == Outcome::unchanged) {
    log().debug("[EasySizing] enforce unchanged reason=%{public}s contentWidth=%f contentHeight=%f rotation=%ld",
                reason, content.width(), content.height(), rotationDegrees_);
    return;
  }
  if (enforcement.outcome == Outcome::invalidTarget) {
    log().info("[EasySizing] enforce skipped reason=%{public}s branch=invalid-target contentWidth=%f contentHeight=%f "
               "displayedPhoneWidth=%f displayedPhoneHeight=%f",
               reason, content.width(), content.height(), displayedPhoneSize_.width(), displayedPhoneSize_.height());
    return;
  }
  const QSizeF target = enforcement.target;
  log().info("[EasySizing] enforce applying reason=%{public}s driver=%{public}s contentWidth=%f contentHeight=%f "
             "targetWidth=%f targetHeight=%f effectiveTopChromeHeight=%f rotation=%ld",
             reason, toString(enforcement.driver), content.width(), content.height(), target.width(), target.height(),
             state.nonVideoHeight, rotationDegrees_);
  applyContentSize(target, reason, "aspect-enforce");
}

void EasyWindowSizingController::enforceCurrentAspectAfterAttachIfNeeded(const std::string& reason) {
  // The reason works once: it is cleared as it is read, so the attach after this one is enforced
  // normally. It spares the window a second enforcement right after the one made by the
  // first-picture handling.
  if (skipNextAttachAspectEnforceReason_) {
    const std::string trigger = *skipNextAttachAspectEnforceReason_;
    skipNextAttachAspectEnforceReason_.reset();
    log().info("[EasySizing] attach aspect enforce skipped reason=%{public}s branch=preserve-first-video-window-size "
               "trigger=%{public}s hasVideoFrame=%{bool}d",
               reason, trigger, videoFrameSize_.has_value());
    return;
  }
  log().debug("[EasySizing] attach aspect enforce continuing reason=%{public}s branch=normal", reason);
  enforceCurrentAspectIfNeeded(reason, std::nullopt);
}

void EasyWindowSizingController::handleInitialVideoFrameSizingIfNeeded(const std::string& reason) {
  if (!videoFrameSize_) {
    log().info("[EasySizing] initial video sizing skipped reason=%{public}s branch=waiting-for-video-frame", reason);
    return;
  }
  // A stream is handled once, also across windows: attaching another window during the same stream
  // ends here, and the normal enforcement after the attach fits it.
  if (hasHandledInitialVideoFrameSizing_) {
    log().debug("[EasySizing] initial video sizing skipped reason=%{public}s branch=already-handled", reason);
    return;
  }
  if (!window()) {
    log().info("[EasySizing] initial video sizing skipped reason=%{public}s branch=no-window", reason);
    return;
  }
  if (cornerResize_.isActive()) {
    log().info("[EasySizing] initial video sizing skipped reason=%{public}s branch=live-resize", reason);
    return;
  }
  const EasyWindowAspectState state = aspectState();
  const QSizeF content = state.content;
  const double nv = state.nonVideoHeight;
  // This size is worked out for the log alone. The window is fitted by the enforcement at the end,
  // which starts from its present content size.
  const QSizeF would =
      Sizing::targetContentSizeForInitialVideoFrame(*videoFrameSize_, nv, state.minimum, minimumTopChromeHeight_);
  // Both marks are set before the enforcement, so the picture counts as handled even if a recent
  // user move makes the enforcement skip. When the picture came through update, the skip reason
  // waits for the next attach or refit, or until the picture goes.
  hasHandledInitialVideoFrameSizing_ = true;
  skipNextAttachAspectEnforceReason_ = reason;
  log().info("[EasySizing] initial video sizing handled reason=%{public}s branch=preserve-existing-window-size "
             "sourceFrameWidth=%f sourceFrameHeight=%f contentWidth=%f contentHeight=%f wouldTargetWidth=%f "
             "wouldTargetHeight=%f wouldTargetValid=%{bool}d displayedPhoneWidth=%f displayedPhoneHeight=%f "
             "effectiveTopChromeHeight=%f",
             reason, videoFrameSize_->width(), videoFrameSize_->height(), content.width(), content.height(),
             would.width(), would.height(), would.width() > 0 && would.height() > 0, displayedPhoneSize_.width(),
             displayedPhoneSize_.height(), nv);
  // The window keeps its height (its width sideways) but takes the picture's
  // proportions: a phone shaped unlike the default one leaves no black band.
  enforceCurrentAspectIfNeeded("first-video-frame-aspect-" + reason, std::nullopt);
}

void EasyWindowSizingController::applyLaunchPreferredContentSizeIfNeeded(const std::string& reason) {
  // This is called from update, attach and the refit, whichever first finds a window; the flag
  // lets one of them do the work. A call that ends before the flag is set below leaves the job to
  // the next one.
  if (hasAppliedLaunchPreferredContentSize_) {
    log().debug("[EasySizing] launch preferred size skipped reason=%{public}s branch=already-applied", reason);
    return;
  }
  if (!window()) {
    log().info("[EasySizing] launch preferred size deferred reason=%{public}s branch=no-window", reason);
    return;
  }
  if (cornerResize_.isActive()) {
    log().info("[EasySizing] launch preferred size deferred reason=%{public}s branch=live-resize", reason);
    return;
  }
  // The snapshot is a copy that does not follow the widget. The minimum is lowered to the cap
  // first and then read back into the copy, as the policy would otherwise hold the launch size to
  // the old minimum.
  EasyWindowAspectState state = aspectState();
  applyLaunchMinimumContentSizeIfNeeded(window(), Policy::launchCap(state), reason);
  state.minimum = orZero(minimumContentSize(window()));
  const auto launch = Policy::launch(state);
  const QSizeF content = state.content, phone = launch.phone, preferred = launch.preferred, minimum = state.minimum;
  const double nv = state.nonVideoHeight;
  if (!launch.valid) {
    log().info("[EasySizing] launch preferred size deferred reason=%{public}s branch=invalid-size currentWidth=%f "
               "currentHeight=%f preferredWidth=%f preferredHeight=%f",
               reason, content.width(), content.height(), preferred.width(), preferred.height());
    return;
  }
  // Set before the size is applied and also when none is needed, so a window that is not oversized
  // keeps its size and is not judged again by later updates.
  hasAppliedLaunchPreferredContentSize_ = true;
  // Remembers whether the room was measured with a title bar in place, which is what
  // refitAfterDecorationsWentAway asks later.
  launchSizedWithTitleBar_ = !WindowChromeSupport::decorationsHidden(window());
  constexpr const char* label = "live-AX-main-window-2026-06-12";
  if (launch.oversized) {
    log().info("[EasySizing] launch preferred size applying reason=%{public}s currentContentWidth=%f "
               "currentContentHeight=%f preferredContentWidth=%f preferredContentHeight=%f preferredPhoneWidth=%f "
               "preferredPhoneHeight=%f defaultDisplayedPhoneWidth=%f defaultDisplayedPhoneHeight=%f source=%{public}s "
               "effectiveTopChromeHeight=%f minimumContentWidth=%f minimumContentHeight=%f",
               reason, content.width(), content.height(), preferred.width(), preferred.height(), phone.width(),
               phone.height(), displayedPhoneSize_.width(), displayedPhoneSize_.height(), label, nv, minimum.width(),
               minimum.height());
    applyContentSize(preferred, reason, "launch-preferred-size");
  } else {
    log().info("[EasySizing] launch preferred size skipped reason=%{public}s branch=not-oversized currentVideoWidth=%f "
               "currentVideoHeight=%f preferredVideoWidth=%f preferredVideoHeight=%f preferredPhoneWidth=%f "
               "preferredPhoneHeight=%f source=%{public}s",
               reason, content.width(), std::max(content.height() - nv, 0.0), preferred.width(),
               std::max(preferred.height() - nv, 0.0), phone.width(), phone.height(), label);
  }
}

void EasyWindowSizingController::applyLaunchMinimumContentSizeIfNeeded(QWidget* w, QSizeF maximum,
                                                                       const std::string& reason) {
  // A toolbar inside the window or a standard title bar keeps the minimum as it is; only a window
  // without either may have it lowered.
  if (minimumTopChromeHeight_ > 1 || standardTitlebarEnabled_) {
    log().debug("[EasySizing] launch minimum skipped reason=%{public}s branch=in-window-toolbar", reason);
    return;
  }
  if (!Sizing::isUsable(maximum)) {
    log().info("[EasySizing] launch minimum skipped reason=%{public}s branch=invalid-maximum maximumWidth=%f "
               "maximumHeight=%f",
               reason, maximum.width(), maximum.height());
    return;
  }
  if (!w) return;
  // Decorations are known only for the tracked window; for another one the frame is taken to be as
  // large as the content.
  const QSizeF extra = w == window() ? tracker_.frameExtra() : QSizeF(0, 0);
  const QSizeF contentMin = w->minimumSize();
  const QSizeF frameMin = contentMin + extra;
  const auto lowered = Update::loweredLaunchMinimums(contentMin, frameMin, maximum, maximum + extra);
  if (lowered.changed) {
    // Rounded up, because the conversion to int would cut a minimum of 320.4 down to 320 and fall
    // below what was asked for.
    w->setMinimumSize(int(std::ceil(lowered.content.width())), int(std::ceil(lowered.content.height())));
    log().info("[EasySizing] launch minimum lowered reason=%{public}s previousContentMinWidth=%f "
               "previousContentMinHeight=%f nextContentMinWidth=%f nextContentMinHeight=%f previousFrameMinWidth=%f "
               "previousFrameMinHeight=%f nextFrameMinWidth=%f nextFrameMinHeight=%f maximumContentWidth=%f "
               "maximumContentHeight=%f",
               reason, contentMin.width(), contentMin.height(), lowered.content.width(), lowered.content.height(),
               frameMin.width(), frameMin.height(), lowered.frame.width(), lowered.frame.height(), maximum.width(),
               maximum.height());
  } else {
    log().debug("[EasySizing] launch minimum unchanged reason=%{public}s contentMinWidth=%f contentMinHeight=%f "
                "frameMinWidth=%f frameMinHeight=%f maximumContentWidth=%f maximumContentHeight=%f",
                reason, contentMin.width(), contentMin.height(), frameMin.width(), frameMin.height(), maximum.width(),
                maximum.height());
  }
}

void EasyWindowSizingController::applyRotationResize(int from, int to, const std::string& reason) {
  if (!window()) {
    log().info("[EasySizing] rotation resize skipped reason=%{public}s branch=no-window from=%ld to=%ld", reason, from,
               to);
    return;
  }
  // Nothing is resized during a drag, since the enforcement called here stops at the same test.
  // The new rotation is in rotationDegrees_ already, so the next proposal of the drag uses it
  // through aspectState, and so does the enforcement after a corner resize ends.
  if (cornerResize_.isActive()) {
    log().info("[EasySizing] rotation resize deferred reason=%{public}s branch=live-resize from=%ld to=%ld", reason,
               from, to);
    enforceCurrentAspectIfNeeded("rotation-live-resize", std::nullopt);
    return;
  }
  const EasyWindowAspectState state = aspectState();
  const QSizeF content = state.content;
  // Both rotations are handed over because the target depends on the step between them and not
  // only on the new one. An empty answer leaves the window untouched, and the same rotation will
  // not be offered again by update.
  const auto target = Policy::rotated(state, from, to);
  if (!target) {
    log().info("[EasySizing] rotation resize skipped reason=%{public}s branch=invalid-target from=%ld to=%ld "
               "currentWidth=%f currentHeight=%f",
               reason, from, to, content.width(), content.height());
    return;
  }
  log().info("[EasySizing] rotation resize applying reason=%{public}s from=%ld to=%ld currentWidth=%f currentHeight=%f "
             "targetWidth=%f targetHeight=%f effectiveTopChromeHeight=%f",
             reason, from, to, content.width(), content.height(), target->width(), target->height(),
             state.nonVideoHeight);
  applyContentSize(*target, reason, "rotation");
}

// --- The window system's reports ---

EasyWindowAspectState EasyWindowSizingController::aspectState() const {
  // Collected anew at each call, so every rule and each drag proposal sees the present geometry.
  // Callers must not keep it across a change of frame or minimum. Reading it also writes log lines
  // and a diagnostics entry through the two helpers below.
  QWidget* w = window();
  EasyWindowAspectState state;
  state.content = tracker_.contentSize();
  state.frame = tracker_.frame();
  state.frameExtra = tracker_.frameExtra();
  state.minimum = orZero(minimumContentSize(w));
  state.nonVideoHeight = effectiveNonVideoHeight(w);
  state.minimumTopChromeHeight = minimumTopChromeHeight_;
  state.displayedPhoneSize = displayedPhoneSize_;
  state.rotationDegrees = rotationDegrees_;
  state.visibleFrame = visibleFrame(w);
  state.userPreferredTopLeft = userPreferredWindowTopLeft_;
  return state;
}

// Sizes that Velmora set itself, or that belong to a running resize, are only logged. Enforcing
// the aspect from here would answer each of its own frame changes with another one.
void EasyWindowSizingController::frameChanged() {
  if (!window()) return;
  const QSizeF content = tracker_.contentSize();
  log().debug("[EasySizing] didResize contentWidth=%f contentHeight=%f inLiveResize=%{bool}d", content.width(),
              content.height(), cornerResize_.isActive());
}

// Shown and not mapped yet, the window can be framed at the size it had
// before Velmora's last request (openbox maps a remade window at the size it
// was made with): no user resizes a window that is not on the screen, so
// the size Velmora gave it is asked for again, wherever the pointer is.
void EasyWindowSizingController::placed(QSize ownContentSize) {
  // Goes straight to the tracker, past the queue and the pause after a user's move. Content of 400
  // by 800 with decorations of 8 by 30 asks for a frame of 408 by 830, from which setFrame takes
  // the decorations off again. An invalid or empty size is not asked for.
  if (ownContentSize.isValid() && !ownContentSize.isEmpty())
    tracker_.setFrame(QRectF(tracker_.frame().topLeft(), QSizeF(ownContentSize) + tracker_.frameExtra()));
  frameChanged();
}

// A size change made by the window manager or another program.
void EasyWindowSizingController::resized(QSize oldContentSize) { cornerResize_.answerForeignResize(oldContentSize); }

// The answer goes back through the tracker's event filter, so true keeps the widget under the
// pointer from getting the event.
bool EasyWindowSizingController::mouseEvent(QMouseEvent* event) { return cornerResize_.mouseEvent(event); }

void EasyWindowSizingController::cornerResizeEnded(EasyWindowResizeDriver driver) {
  // The side the user moved most is passed on, so the final correction follows that side and
  // adapts the other one to it.
  enforceCurrentAspectIfNeeded("windowDidEndLiveResize", driver);
}

}  // namespace velmora
