#include "Views/Easy/EasyWindowSizingController.h"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QMoveEvent>
#include <QResizeEvent>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <cmath>

#include "App/Chrome/WindowGeometry.h"
#include "App/Easy/EasyWindowFramePlacement.h"
#include "App/Easy/EasyWindowResizeCornerPolicy.h"
#include "App/Easy/EasyWindowSizingUpdate.h"
#include "Bluetooth/InputSurfaceDiagnostics.h"
#include "Platform/DispatchQueue.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "Platform/WindowSystemGeometry.h"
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

const Logger& log() { return VelmoraLogger::easyMode(); }

std::string optionalNumber(const std::optional<double>& value) {
  return value ? formatLogMessage("%.1f", {*value}) : std::string("-1.0");
}

bool alwaysOnTop() { return UserDefaults::standard().boolForKey("alwaysOnTop"); }

QSizeF orZero(QSizeF size) { return {Sizing::sanitized(size.width()), Sizing::sanitized(size.height())}; }

}  // namespace

EasyWindowSizingController::EasyWindowSizingController(DispatchQueue& queue, QObject* parent)
    : QObject(parent), queue_(queue) {}

EasyWindowSizingController::EasyWindowSizingController() : EasyWindowSizingController(MainQueue::shared()) {}

EasyWindowSizingController::~EasyWindowSizingController() { detachWindow("deinit"); }

// --- Window geometry ---

QSizeF EasyWindowSizingController::contentSize() const {
  return window_ ? QSizeF(window_->geometry().size()) : QSizeF(0, 0);
}

QPoint EasyWindowSizingController::decorationOffset() const {
  if (!window_ || window_->windowFlags().testFlag(Qt::FramelessWindowHint)) return {};
  return window_->geometry().topLeft() - window_->frameGeometry().topLeft();
}

QRectF EasyWindowSizingController::frame() const {
  if (!window_) return {};
  // The toolkit's cached origin of a window made anew can lag behind where
  // the window system has it; a corner test against it would miss.
  const QRect content = window_->geometry();
  const QPoint origin = WindowSystemGeometry::clientOrigin(window_->windowHandle()).value_or(content.topLeft());
  return QRectF(QRect(origin - decorationOffset(), content.size() + frameExtra().toSize()));
}

QSizeF EasyWindowSizingController::frameExtra() const {
  // Right after the chrome removed the decorations the window system may
  // still report the old ones for a while.
  if (!window_ || window_->windowFlags().testFlag(Qt::FramelessWindowHint)) return QSizeF(0, 0);
  const QSize extra = window_->frameGeometry().size() - window_->geometry().size();
  return {double(std::max(extra.width(), 0)), double(std::max(extra.height(), 0))};
}

std::optional<QRectF> EasyWindowSizingController::visibleFrame(QWidget* window) const {
  QScreen* screen = window ? window->screen() : nullptr;
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return std::nullopt;
  const double reserve = EasyFloatingPanelPlacement::toolbarReserve;
  const QRectF area(screen->availableGeometry());
  // The toolbars' room above and below, unless the screen is too low for any.
  if (area.height() <= 4 * reserve) return area;
  return area.adjusted(0, reserve, 0, -reserve);
}

void EasyWindowSizingController::setFrame(const QRectF& target) {
  if (!window_) return;
  const QSizeF extra = frameExtra();
  const QPoint offset = decorationOffset();
  const int dx = offset.x(), dy = offset.y();
  window_->setGeometry(qRound(target.x()) + dx, qRound(target.y()) + dy,
                       std::max(qRound(target.width() - extra.width()), 1),
                       std::max(qRound(target.height() - extra.height()), 1));
}

bool EasyWindowSizingController::isBeforeNow(TimePoint until) const { return queue_.now() < until; }

double EasyWindowSizingController::chromeReserve() const {
  return Sizing::chromeReserve(effectiveNonVideoHeight(window_), minimumTopChromeHeight_);
}

QSizeF EasyWindowSizingController::sanitizedMinimums() const { return orZero(minimumContentSize(window_)); }

// --- Update ---

void EasyWindowSizingController::update(const Inputs& in, const std::string& reason) {
  const int rotation = Sizing::normalizedRotation(in.rotationDegrees);
  const double requiredWidth = Sizing::sanitized(in.minimumContentWidth);
  const std::optional<int> previousRotation = lastAppliedRotationDegrees_;
  const double previousMinimumWidth = minimumContentWidth_;
  const bool hadVideoFrame = videoFrameSize_.has_value();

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
  lastAppliedRotationDegrees_ = rotation;

  if (!in.videoFrameSize) {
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

  if (window_) {
    applyMinimumContentWidth(window_, "update-" + reason);
    applyLaunchPreferredContentSizeIfNeeded("update-" + reason);
  } else {
    log().info(
        "[EasyPresentationHeaderWidth] window minimum deferred reason=%{public}s branch=no-window "
        "minimumContentWidth=%f",
        reason, requiredWidth);
  }

  const auto decision = Update::decide(in.videoFrameSize.has_value(), hadVideoFrame,
                                       waitingAspectEnforcementGate_.hasRequestedStableAspect, previousRotation,
                                       rotation, widthChanged);
  using B = Update::Branch;
  switch (decision.branch) {
    case B::noVideoFrameRotationEnforce:
      waitingAspectEnforcementGate_.hasRequestedStableAspect = true;
      log().info("[EasySizing] update branch=no-video-frame-rotation-enforce reason=%{public}s from=%ld to=%ld",
                 reason, *previousRotation, rotation);
      applyRotationResize(*previousRotation, rotation, "default-phone-" + reason);
      break;
    case B::noVideoFrameStable:
      log().debug("[EasySizing] update resize skipped reason=%{public}s branch=no-video-frame-stable", reason);
      break;
    case B::noVideoFrameInitialAspectEnforce:
      waitingAspectEnforcementGate_.hasRequestedStableAspect = true;
      log().info(
          "[EasySizing] update branch=no-video-frame-initial-aspect-enforce reason=%{public}s "
          "displayedPhoneWidth=%f displayedPhoneHeight=%f",
          reason, displayedPhoneSize_.width(), displayedPhoneSize_.height());
      enforceCurrentAspectIfNeeded("default-phone-" + reason, std::nullopt);
      break;
    case B::firstVideoFrame:
      handleInitialVideoFrameSizingIfNeeded("first-video-frame-" + reason);
      // The rotation was recorded as applied above, so it is acted on now or never.
      if (decision.rotateAfterFirstVideoFrame) applyRotationResize(*previousRotation, rotation, reason);
      break;
    case B::minimumWidthChanged:
      log().info(
          "[EasyPresentationHeaderWidth] aspect enforce requested reason=%{public}s branch=minimum-width-changed "
          "previous=%f next=%f",
          reason, previousMinimumWidth, requiredWidth);
      enforceCurrentAspectIfNeeded("minimum-content-width-" + reason, std::nullopt);
      break;
    case B::rotationChange:
      applyRotationResize(*previousRotation, rotation, reason);
      break;
    case B::noRotationChange:
      log().debug("[EasySizing] update resize skipped reason=%{public}s branch=no-rotation-change", reason);
      break;
  }
}

void EasyWindowSizingController::noteLayout(const std::string& reason) {
  if (!window_) {
    log().debug("[EasySizing] layout observed reason=%{public}s branch=no-window", reason);
    return;
  }
  const QSizeF content = contentSize();
  log().debug(
      "[EasySizing] layout observed reason=%{public}s contentWidth=%f contentHeight=%f hasVideoFrame=%{bool}d "
      "videoFrameWidth=%s videoFrameHeight=%s initialVideoFrameSizingHandled=%{bool}d "
      "pendingAttachAspectSkip=%{bool}d rotation=%ld",
      reason, content.width(), content.height(), videoFrameSize_.has_value(),
      optionalNumber(videoFrameSize_ ? std::optional<double>(videoFrameSize_->width()) : std::nullopt),
      optionalNumber(videoFrameSize_ ? std::optional<double>(videoFrameSize_->height()) : std::nullopt),
      hasHandledInitialVideoFrameSizing_, skipNextAttachAspectEnforceReason_.has_value(), rotationDegrees_);
}

// --- Attachment ---

void EasyWindowSizingController::attach(QWidget* w, const std::string& reason) {
  if (w == window_.data()) {
    scheduleConfigureWindow(reason);
    handleInitialVideoFrameSizingIfNeeded(reason);
    log().debug("[EasySizing] attach aspect enforce skipped reason=reattach-%{public}s branch=same-window", reason);
    return;
  }
  detachWindow("reattach-" + reason);
  window_ = w;
  settledSize_ = w ? w->size() : QSize();
  if (!w) {
    log().info("[EasySizing] attach skipped reason=%{public}s branch=no-window", reason);
    return;
  }
  // An event filter displaces nobody, so there is no delegate to forward to.
  // One application-wide filter sees the window's own events and the mouse
  // events of everything in it.
  if (!appFilterInstalled_ && qApp) {
    qApp->installEventFilter(this);
    appFilterInstalled_ = true;
  }
  log().info("[EasySizing] delegate installed reason=%{public}s hadPreviousDelegate=%{bool}d", reason, false);
  w->setProperty(WindowGeometry::sizeOwnerProperty, QStringLiteral("EasySizing"));
  // The window system may still be placing a window that was just shown.
  programmaticFrameMoveGraceUntil_ = std::max(programmaticFrameMoveGraceUntil_, queue_.now() + programmaticGrace);
  if (!lastAppliedRotationDegrees_) {
    lastAppliedRotationDegrees_ = rotationDegrees_;
    log().info("[EasySizing] initial rotation seeded rotation=%ld", rotationDegrees_);
  }
  scheduleConfigureWindow(reason);
  applyLaunchPreferredContentSizeIfNeeded("attach-" + reason);
  handleInitialVideoFrameSizingIfNeeded(reason);
  enforceCurrentAspectAfterAttachIfNeeded("attach-" + reason);
}

void EasyWindowSizingController::detachWindow(const std::string& reason) {
  if (!window_) {
    window_ = nullptr;
    return;
  }
  if (appFilterInstalled_ && qApp) {
    qApp->removeEventFilter(this);
    appFilterInstalled_ = false;
  }
  log().info("[EasySizing] delegate restored reason=%{public}s restoredPreviousDelegate=%{bool}d", reason, false);
  window_->setProperty(WindowGeometry::sizeOwnerProperty, QVariant());
  pendingConfigureToken_.reset();
  pendingProgrammaticFrameToken_.reset();
  waitingAspectEnforcementGate_ = {};
  liveResizeStartContentSize_.reset();
  liveResizeStartFrameSize_.reset();
  liveResizeIsCornerAuthorized_.reset();
  cornerDrag_.reset();
  inLiveResize_ = false;
  requestedSizes_.clear();
  requestedPositions_.clear();
  configureWasRequested_ = false;
  awaitingPlacement_ = false;
  window_ = nullptr;
  hasAppliedLaunchPreferredContentSize_ = false;
}

// --- Chrome ---

void EasyWindowSizingController::scheduleConfigureWindow(const std::string& reason) {
  if (!window_) {
    configureWindow(reason);
    return;
  }
  const std::uint64_t token = ++nextToken_;
  pendingConfigureToken_ = token;
  log().debug("[EasySizing] configure scheduled reason=%{public}s", reason);
  QPointer<EasyWindowSizingController> weak(this);
  queue_.async([weak, token, reason] {
    if (!weak || weak->pendingConfigureToken_ != token) return;
    weak->pendingConfigureToken_.reset();
    weak->configureWindow(reason + "-deferred");
  });
}

void EasyWindowSizingController::configureWindow(const std::string& reason) {
  QWidget* w = window_;
  if (!w) {
    log().info("[EasySizing] configure skipped reason=%{public}s branch=no-window", reason);
    return;
  }
  // A restyle that remakes the native window shows it again, and the Show
  // event opens the grace for where the window manager puts it.
  VelmoraPresentationWindowChrome::apply(w, "EasySizing-" + reason, alwaysOnTop(), standardControlsVisible_,
                                         standardTitlebarEnabled_);
  if (!window_) return;
  applyMinimumContentWidth(w, "configure-" + reason);
  const QSizeF content = contentSize();
  QWidget* bar = WindowChromeSupport::toolbar(w);
  log().info(
      "[EasySizing] configured reason=%{public}s presentation=iPhoneMirroring standardControlsVisible=%{bool}d "
      "standardTitlebarEnabled=%{bool}d titled=%{bool}d toolbarHidden=%{bool}d contentWidth=%f contentHeight=%f "
      "rotation=%ld minimumTopChromeHeight=%f minimumContentWidth=%f transparentPanelBacking=%{bool}d "
      "windowLevel=%ld",
      reason, standardControlsVisible_, standardTitlebarEnabled_, !WindowChromeSupport::decorationsHidden(w),
      bar != nullptr && !bar->isVisible(), content.width(), content.height(), rotationDegrees_,
      minimumTopChromeHeight_, minimumContentWidth_, !WindowChromeSupport::isOpaque(w),
      WindowChromeSupport::level(w));
}

void EasyWindowSizingController::reapplyChrome(const char* reason) {
  if (!window_) {
    configureWindow(reason);
    return;
  }
  VelmoraPresentationWindowChrome::reapplyAfterSystemChromeUpdate(window_, std::string("EasySizing-") + reason,
                                                                  alwaysOnTop(), standardControlsVisible_,
                                                                  standardTitlebarEnabled_);
}

void EasyWindowSizingController::windowDidBecomeKey() { reapplyChrome("windowDidBecomeKey"); }
void EasyWindowSizingController::windowDidResignKey() { reapplyChrome("windowDidResignKey"); }
void EasyWindowSizingController::windowDidBecomeMain() { reapplyChrome("windowDidBecomeMain"); }
void EasyWindowSizingController::windowDidResignMain() { reapplyChrome("windowDidResignMain"); }

// --- Minimums ---

void EasyWindowSizingController::applyMinimumContentWidth(QWidget* w, const std::string& reason) {
  const double required = Sizing::sanitized(minimumContentWidth_);
  if (!(required > 0)) {
    log().info(
        "[EasyPresentationHeaderWidth] window minimum skipped reason=%{public}s branch=invalid-minimum "
        "minimumContentWidth=%f",
        reason, required);
    return;
  }
  if (!w) return;
  const QSizeF current = w->minimumSize();
  const auto next = Update::raisedMinimumContentWidth(current.width(), required);
  if (!next) {
    log().debug(
        "[EasyPresentationHeaderWidth] window minimum unchanged reason=%{public}s contentMinWidth=%f "
        "requiredContentMinWidth=%f",
        reason, current.width(), required);
    return;
  }
  // Qt keeps one minimum, the content's (WM_NORMAL_HINTS); the frame's follows from it.
  w->setMinimumSize(int(std::ceil(*next)), int(std::ceil(std::max(current.height(), 0.0))));
  log().info(
      "[EasyPresentationHeaderWidth] window minimum applied reason=%{public}s previousContentMinWidth=%f "
      "nextContentMinWidth=%f nextFrameMinWidth=%f requiredContentMinWidth=%f",
      reason, current.width(), *next, *next + frameExtra().width(), required);
}

QSizeF EasyWindowSizingController::minimumContentSize(QWidget* w) const {
  const QSizeF contentMin = w ? QSizeF(w->minimumSize()) : QSizeF(0, 0);
  const QSizeF extra = w == window_.data() ? frameExtra() : QSizeF(0, 0);
  const QSizeF frameMin = contentMin + extra;
  const QSizeF frameMinContent =
      frameMin.width() > 0 && frameMin.height() > 0 ? frameMin - extra : QSizeF(0, 0);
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
  const double result = s > 0 ? std::max(s, minimumTopChromeHeight_) : std::max(minimumTopChromeHeight_, 0.0);
  log().debug(
      "[EasySizing] effective top chrome read storedHeight=%f sanitizedHeight=%f reportedTopChromeHeight=%f "
      "currentContentHeight=%f availableVideoHeight=%f",
      effectiveTopChromeHeight_, result, reportedTopChromeHeight_, w ? double(w->height()) : 0.0,
      phoneSurfaceAvailableHeight_);
  return result;
}

double EasyWindowSizingController::effectiveNonVideoHeight(QWidget* w) const {
  const double controlBar = effectiveTopChromeHeight(w);
  const double contentHeight = w ? double(w->height()) : 0.0;
  const double layoutHeight = w ? WindowChromeSupport::contentLayoutHeight(w) : 0.0;
  const double measuredInset = std::max(contentHeight - layoutHeight, 0.0);
  const double inset = countsWindowLayoutInsetAsChrome_ ? measuredInset : 0;
  const double total = controlBar + inset;
  log().debug(
      "[EasySizing] effective non-video height controlBarHeight=%f layoutInsetHeight=%f "
      "measuredLayoutInsetHeight=%f countsWindowLayoutInsetAsChrome=%{bool}d totalNonVideoHeight=%f "
      "contentHeight=%f contentLayoutHeight=%f",
      controlBar, inset, measuredInset, countsWindowLayoutInsetAsChrome_, total, contentHeight, layoutHeight);
  QVMFileDiagnostics::log(
      "EASYSIZING nonVideo=" + shortestDecimalText(total) + " controlBar=" + shortestDecimalText(controlBar) +
      " storedTopChrome=" + shortestDecimalText(effectiveTopChromeHeight_) +
      " reportedTopChrome=" + shortestDecimalText(reportedTopChromeHeight_) +
      " minimumTopChrome=" + shortestDecimalText(minimumTopChromeHeight_) +
      " layoutInset=" + shortestDecimalText(measuredInset) +
      " countsInset=" + (countsWindowLayoutInsetAsChrome_ ? "true" : "false") +
      " contentH=" + shortestDecimalText(contentHeight) +
      " surfaceAvailH=" + shortestDecimalText(phoneSurfaceAvailableHeight_));
  return total;
}

// --- Frame application ---

void EasyWindowSizingController::applyContentSize(QSizeF requested, const std::string& reason,
                                                  const std::string& source) {
  if (!window_) {
    log().info("[EasySizing] apply skipped reason=%{public}s source=%{public}s branch=no-window", reason, source);
    return;
  }
  if (isBeforeNow(suppressAutomaticFrameChangesUntil_)) {
    log().info("[EasySizing] apply skipped reason=%{public}s source=%{public}s branch=user-window-move", reason,
               source);
    return;
  }
  // A window of no size is never what a rule meant.
  if (!Sizing::isUsable(requested)) {
    log().info(
        "[EasySizing] apply skipped reason=%{public}s source=%{public}s branch=invalid-size "
        "requestedContentWidth=%f requestedContentHeight=%f",
        reason, source, requested.width(), requested.height());
    return;
  }
  const QSizeF clamped = contentSizeByClampingToVisibleScreen(requested, window_);
  const QSizeF frameSize = clamped + frameExtra();
  const QRectF current = frame();
  const QRectF target = frameForAutomaticContentResize(frameSize, current, visibleFrame(window_));
  if (Placement::differs(current, target)) {
    log().info(
        "[EasySizing] apply frame reason=%{public}s source=%{public}s requestedContentWidth=%f "
        "requestedContentHeight=%f clampedContentWidth=%f clampedContentHeight=%f targetFrameX=%f targetFrameY=%f "
        "targetFrameWidth=%f targetFrameHeight=%f",
        reason, source, requested.width(), requested.height(), clamped.width(), clamped.height(), target.x(),
        target.y(), target.width(), target.height());
    logWindowGeometryProbe(reason, source + "-before-scheduled-setFrame", requested, clamped);
    scheduleProgrammaticFrameApply(target, requested, clamped, reason, source);
  } else {
    log().debug(
        "[EasySizing] apply skipped reason=%{public}s source=%{public}s branch=already-matched frameWidth=%f "
        "frameHeight=%f",
        reason, source, current.width(), current.height());
  }
}

QSizeF EasyWindowSizingController::contentSizeByClampingToVisibleScreen(QSizeF size, QWidget* w) const {
  const auto visible = visibleFrame(w);
  if (!visible) {
    log().info("[EasySizing] clamp skipped branch=no-screen contentWidth=%f contentHeight=%f", size.width(),
               size.height());
    return size;
  }
  const QSizeF maximum = Placement::maximumContentSize(*visible, w == window_.data() ? frameExtra() : QSizeF(0, 0));
  const double c = Sizing::chromeReserve(effectiveNonVideoHeight(w), minimumTopChromeHeight_);
  const QSizeF clamped = Placement::clampedContentSize(size, maximum, c);
  const bool didClamp =
      std::abs(clamped.width() - size.width()) > 1 || std::abs(clamped.height() - size.height()) > 1;
  log().info(
      "[EasySizing] clamp decision didClamp=%{bool}d contentWidth=%f contentHeight=%f maximumContentWidth=%f "
      "maximumContentHeight=%f clampedWidth=%f clampedHeight=%f",
      didClamp, size.width(), size.height(), maximum.width(), maximum.height(), clamped.width(), clamped.height());
  return clamped;
}

QRectF EasyWindowSizingController::frameForAutomaticContentResize(QSizeF targetFrameSize, const QRectF& current,
                                                                  const std::optional<QRectF>& visible) const {
  return Placement::frameForAutomaticContentResize(targetFrameSize, current, visible, userPreferredWindowTopLeft_);
}

void EasyWindowSizingController::scheduleProgrammaticFrameApply(const QRectF& target, QSizeF requested,
                                                                QSizeF clamped, const std::string& reason,
                                                                const std::string& source) {
  if (!window_) {
    log().info("[EasySizing] scheduled apply skipped reason=%{public}s source=%{public}s branch=no-window", reason,
               source);
    return;
  }
  const std::uint64_t token = ++nextToken_;
  pendingProgrammaticFrameToken_ = token;
  log().info(
      "[EasySizing] scheduled frame apply reason=%{public}s source=%{public}s windowNumber=%ld "
      "targetFrameWidth=%f targetFrameHeight=%f",
      reason, source, static_cast<long>(window_->winId()), target.width(), target.height());
  QPointer<EasyWindowSizingController> weak(this);
  QPointer<QWidget> weakWindow(window_);
  queue_.async([weak, weakWindow, token, target, requested, clamped, reason, source] {
    if (!weak) return;
    EasyWindowSizingController& self = *weak;
    if (self.pendingProgrammaticFrameToken_ != token) {
      log().debug("[EasySizing] scheduled apply skipped reason=%{public}s source=%{public}s branch=superseded",
                  reason, source);
      return;
    }
    self.pendingProgrammaticFrameToken_.reset();
    if (!weakWindow || weakWindow.data() != self.window_.data()) {
      log().info("[EasySizing] scheduled apply skipped reason=%{public}s source=%{public}s branch=window-changed",
                 reason, source);
      return;
    }
    if (self.inLiveResize_) {
      log().info("[EasySizing] scheduled apply skipped reason=%{public}s source=%{public}s branch=live-resize",
                 reason, source);
      return;
    }
    if (self.isBeforeNow(self.suppressAutomaticFrameChangesUntil_)) {
      log().info(
          "[EasySizing] scheduled apply skipped reason=%{public}s source=%{public}s branch=user-window-move", reason,
          source);
      return;
    }
    const QRectF current = self.frame();
    if (Placement::differs(current, target)) {
      self.logWindowGeometryProbe(reason, source + "-before-setFrame", requested, clamped);
      self.applyProgrammaticFrame(target, requested, clamped, reason, source);
    } else {
      log().debug(
          "[EasySizing] scheduled apply skipped reason=%{public}s source=%{public}s branch=already-matched "
          "frameWidth=%f frameHeight=%f",
          reason, source, current.width(), current.height());
    }
  });
}

void EasyWindowSizingController::applyProgrammaticFrame(const QRectF& target, QSizeF requested, QSizeF clamped,
                                                        const std::string& reason, const std::string& source) {
  QPointer<QWidget> w(window_);
  programmaticFrameMoveGraceUntil_ = queue_.now() + programmaticGrace;
  isApplyingProgrammaticFrame_ = true;
  setFrame(target);
  if (userPreferredWindowTopLeft_ && w) userPreferredWindowTopLeft_ = frame().topLeft();
  NotificationCenter::defaultCenter().post(easyModeProgrammaticWindowFrameDidChange, w.data(),
                                           {{"source", source}, {"reason", reason}});
  if (w)
    log().info(
        "[EasySizing] programmatic frame notification posted reason=%{public}s source=%{public}s windowNumber=%ld "
        "frame=%{public}s",
        reason, source, static_cast<long>(w->winId()), InputSurfaceDiagnostics::rectString(frame()));
  logWindowGeometryProbe(reason, source + "-after-setFrame", requested, clamped);
  isApplyingProgrammaticFrame_ = false;
}

void EasyWindowSizingController::logWindowGeometryProbe(const std::string& reason, const std::string& source,
                                                        QSizeF requested, QSizeF clamped) const {
  QWidget* w = window_;
  if (!w) return;
  const QRectF f = frame();
  const QSizeF content = contentSize();
  QWidget* view = WindowChromeSupport::contentView(w);
  const QSizeF bounds = view ? QSizeF(view->size()) : QSizeF(0, 0);
  const QRectF layout = view && view != w ? QRectF(view->geometry()) : QRectF(w->rect());
  const double nv = effectiveNonVideoHeight(w);
  const double expected = displayedPhoneSize_.height() > 0
                              ? displayedPhoneSize_.width() / displayedPhoneSize_.height() *
                                    std::max(content.height() - nv, 0.0)
                              : -1;
  log().info(
      "[EasyGeometryProbe] window reason=%{public}s source=%{public}s frameWidth=%f frameHeight=%f contentWidth=%f "
      "contentHeight=%f contentBoundsWidth=%f contentBoundsHeight=%f layoutRectX=%f layoutRectY=%f "
      "layoutRectWidth=%f layoutRectHeight=%f safeLeft=%f safeRight=%f safeTop=%f safeBottom=%f nonVideoHeight=%f "
      "requestedContentWidth=%f requestedContentHeight=%f clampedContentWidth=%f clampedContentHeight=%f "
      "displayedPhoneWidth=%f displayedPhoneHeight=%f expectedWidthFromSurfaceHeight=%f",
      reason, source, f.width(), f.height(), content.width(), content.height(), bounds.width(), bounds.height(),
      layout.x(), layout.y(), layout.width(), layout.height(), 0.0, 0.0, 0.0, 0.0, nv, requested.width(),
      requested.height(), clamped.width(), clamped.height(), displayedPhoneSize_.width(),
      displayedPhoneSize_.height(), expected);
}

// --- User moves ---

void EasyWindowSizingController::windowWillMove() {
  if (!isApplyingProgrammaticFrame_ && !isBeforeNow(programmaticFrameMoveGraceUntil_))
    suppressAutomaticFrameChanges("windowWillMove");
}

void EasyWindowSizingController::windowDidMove() {
  if (isApplyingProgrammaticFrame_ || isBeforeNow(programmaticFrameMoveGraceUntil_) || !window_) return;
  userPreferredWindowTopLeft_ = frame().topLeft();
  suppressAutomaticFrameChanges("windowDidMove");
}

void EasyWindowSizingController::suppressAutomaticFrameChanges(const std::string& reason) {
  pendingProgrammaticFrameToken_.reset();
  suppressAutomaticFrameChangesUntil_ = queue_.now() + userMoveSuppression;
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
  if (!window_) {
    log().info("[EasySizing] enforce skipped reason=%{public}s branch=no-window", reason);
    return;
  }
  if (inLiveResize_) {
    log().debug("[EasySizing] enforce skipped reason=%{public}s branch=live-resize", reason);
    return;
  }
  const QSizeF content = contentSize();
  const QSizeF minimum = sanitizedMinimums();
  const double nv = effectiveNonVideoHeight(window_);
  const double c = Sizing::chromeReserve(nv, minimumTopChromeHeight_);
  if (Sizing::hasAspect(content, displayedPhoneSize_, c, minimum)) {
    log().debug("[EasySizing] enforce unchanged reason=%{public}s contentWidth=%f contentHeight=%f rotation=%ld",
                reason, content.width(), content.height(), rotationDegrees_);
    return;
  }
  const auto driver = forcedDriver.value_or(Sizing::isSideways(rotationDegrees_) ? EasyWindowResizeDriver::width
                                                                                 : EasyWindowResizeDriver::height);
  const auto target = Sizing::aspectTarget(content, displayedPhoneSize_, c, minimum, driver);
  if (!target) {
    log().info(
        "[EasySizing] enforce skipped reason=%{public}s branch=invalid-target contentWidth=%f contentHeight=%f "
        "displayedPhoneWidth=%f displayedPhoneHeight=%f",
        reason, content.width(), content.height(), displayedPhoneSize_.width(), displayedPhoneSize_.height());
    return;
  }
  log().info(
      "[EasySizing] enforce applying reason=%{public}s driver=%{public}s contentWidth=%f contentHeight=%f "
      "targetWidth=%f targetHeight=%f effectiveTopChromeHeight=%f rotation=%ld",
      reason, toString(driver), content.width(), content.height(), target->width(), target->height(), nv,
      rotationDegrees_);
  applyContentSize(*target, reason, "aspect-enforce");
}

void EasyWindowSizingController::enforceCurrentAspectAfterAttachIfNeeded(const std::string& reason) {
  if (skipNextAttachAspectEnforceReason_) {
    const std::string trigger = *skipNextAttachAspectEnforceReason_;
    skipNextAttachAspectEnforceReason_.reset();
    log().info(
        "[EasySizing] attach aspect enforce skipped reason=%{public}s branch=preserve-first-video-window-size "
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
  if (hasHandledInitialVideoFrameSizing_) {
    log().debug("[EasySizing] initial video sizing skipped reason=%{public}s branch=already-handled", reason);
    return;
  }
  if (!window_) {
    log().info("[EasySizing] initial video sizing skipped reason=%{public}s branch=no-window", reason);
    return;
  }
  if (inLiveResize_) {
    log().info("[EasySizing] initial video sizing skipped reason=%{public}s branch=live-resize", reason);
    return;
  }
  const QSizeF content = contentSize();
  const double nv = effectiveNonVideoHeight(window_);
  const QSizeF would = Sizing::targetContentSizeForInitialVideoFrame(*videoFrameSize_, nv, sanitizedMinimums(),
                                                                     minimumTopChromeHeight_);
  hasHandledInitialVideoFrameSizing_ = true;
  skipNextAttachAspectEnforceReason_ = reason;
  log().info(
      "[EasySizing] initial video sizing handled reason=%{public}s branch=preserve-existing-window-size "
      "sourceFrameWidth=%f sourceFrameHeight=%f contentWidth=%f contentHeight=%f wouldTargetWidth=%f "
      "wouldTargetHeight=%f wouldTargetValid=%{bool}d displayedPhoneWidth=%f displayedPhoneHeight=%f "
      "effectiveTopChromeHeight=%f",
      reason, videoFrameSize_->width(), videoFrameSize_->height(), content.width(), content.height(), would.width(),
      would.height(), would.width() > 0 && would.height() > 0, displayedPhoneSize_.width(),
      displayedPhoneSize_.height(), nv);
}

void EasyWindowSizingController::applyLaunchPreferredContentSizeIfNeeded(const std::string& reason) {
  if (hasAppliedLaunchPreferredContentSize_) {
    log().debug("[EasySizing] launch preferred size skipped reason=%{public}s branch=already-applied", reason);
    return;
  }
  if (!window_) {
    log().info("[EasySizing] launch preferred size deferred reason=%{public}s branch=no-window", reason);
    return;
  }
  if (inLiveResize_) {
    log().info("[EasySizing] launch preferred size deferred reason=%{public}s branch=live-resize", reason);
    return;
  }
  const QSizeF content = contentSize();
  const double nv = effectiveNonVideoHeight(window_);
  const QSizeF phone = Update::launchPhoneSize(rotationDegrees_);
  const QSizeF cap =
      Sizing::targetContentSizeForInitialVideoFrame(phone, nv, QSizeF(0, 0), minimumTopChromeHeight_);
  applyLaunchMinimumContentSizeIfNeeded(window_, cap, reason);
  const QSizeF minimum = sanitizedMinimums();
  const QSizeF preferred = Sizing::targetContentSizeForInitialVideoFrame(phone, nv, minimum, minimumTopChromeHeight_);
  if (!(content.width() > 0 && content.height() > 0 && preferred.width() > 0 && preferred.height() > 0)) {
    log().info(
        "[EasySizing] launch preferred size deferred reason=%{public}s branch=invalid-size currentWidth=%f "
        "currentHeight=%f preferredWidth=%f preferredHeight=%f",
        reason, content.width(), content.height(), preferred.width(), preferred.height());
    return;
  }
  hasAppliedLaunchPreferredContentSize_ = true;
  constexpr const char* label = "live-AX-main-window-2026-06-12";
  if (Update::isOversizedForLaunch(content, preferred, nv)) {
    log().info(
        "[EasySizing] launch preferred size applying reason=%{public}s currentContentWidth=%f "
        "currentContentHeight=%f preferredContentWidth=%f preferredContentHeight=%f preferredPhoneWidth=%f "
        "preferredPhoneHeight=%f defaultDisplayedPhoneWidth=%f defaultDisplayedPhoneHeight=%f source=%{public}s "
        "effectiveTopChromeHeight=%f minimumContentWidth=%f minimumContentHeight=%f",
        reason, content.width(), content.height(), preferred.width(), preferred.height(), phone.width(),
        phone.height(), displayedPhoneSize_.width(), displayedPhoneSize_.height(), label, nv, minimum.width(),
        minimum.height());
    applyContentSize(preferred, reason, "launch-preferred-size");
  } else {
    log().info(
        "[EasySizing] launch preferred size skipped reason=%{public}s branch=not-oversized currentVideoWidth=%f "
        "currentVideoHeight=%f preferredVideoWidth=%f preferredVideoHeight=%f preferredPhoneWidth=%f "
        "preferredPhoneHeight=%f source=%{public}s",
        reason, content.width(), std::max(content.height() - nv, 0.0), preferred.width(),
        std::max(preferred.height() - nv, 0.0), phone.width(), phone.height(), label);
  }
}

void EasyWindowSizingController::applyLaunchMinimumContentSizeIfNeeded(QWidget* w, QSizeF maximum,
                                                                       const std::string& reason) {
  if (minimumTopChromeHeight_ > 1 || standardTitlebarEnabled_) {
    log().debug("[EasySizing] launch minimum skipped reason=%{public}s branch=in-window-toolbar", reason);
    return;
  }
  if (!Sizing::isUsable(maximum)) {
    log().info(
        "[EasySizing] launch minimum skipped reason=%{public}s branch=invalid-maximum maximumWidth=%f "
        "maximumHeight=%f",
        reason, maximum.width(), maximum.height());
    return;
  }
  if (!w) return;
  const QSizeF extra = w == window_.data() ? frameExtra() : QSizeF(0, 0);
  const QSizeF contentMin = w->minimumSize();
  const QSizeF frameMin = contentMin + extra;
  const auto lowered = Update::loweredLaunchMinimums(contentMin, frameMin, maximum, maximum + extra);
  if (lowered.changed) {
    w->setMinimumSize(int(std::ceil(lowered.content.width())), int(std::ceil(lowered.content.height())));
    log().info(
        "[EasySizing] launch minimum lowered reason=%{public}s previousContentMinWidth=%f "
        "previousContentMinHeight=%f nextContentMinWidth=%f nextContentMinHeight=%f previousFrameMinWidth=%f "
        "previousFrameMinHeight=%f nextFrameMinWidth=%f nextFrameMinHeight=%f maximumContentWidth=%f "
        "maximumContentHeight=%f",
        reason, contentMin.width(), contentMin.height(), lowered.content.width(), lowered.content.height(),
        frameMin.width(), frameMin.height(), lowered.frame.width(), lowered.frame.height(), maximum.width(),
        maximum.height());
  } else {
    log().debug(
        "[EasySizing] launch minimum unchanged reason=%{public}s contentMinWidth=%f contentMinHeight=%f "
        "frameMinWidth=%f frameMinHeight=%f maximumContentWidth=%f maximumContentHeight=%f",
        reason, contentMin.width(), contentMin.height(), frameMin.width(), frameMin.height(), maximum.width(),
        maximum.height());
  }
}

void EasyWindowSizingController::applyRotationResize(int from, int to, const std::string& reason) {
  if (!window_) {
    log().info("[EasySizing] rotation resize skipped reason=%{public}s branch=no-window from=%ld to=%ld", reason,
               from, to);
    return;
  }
  if (inLiveResize_) {
    log().info("[EasySizing] rotation resize deferred reason=%{public}s branch=live-resize from=%ld to=%ld", reason,
               from, to);
    enforceCurrentAspectIfNeeded("rotation-live-resize", std::nullopt);
    return;
  }
  const QSizeF content = contentSize();
  const auto invalid = [&] {
    log().info(
        "[EasySizing] rotation resize skipped reason=%{public}s branch=invalid-target from=%ld to=%ld "
        "currentWidth=%f currentHeight=%f",
        reason, from, to, content.width(), content.height());
  };
  if (!(content.width() > 0) || !(content.height() > 0) || !Sizing::isUsable(displayedPhoneSize_)) return invalid();
  const double nv = effectiveNonVideoHeight(window_);
  const double c = Sizing::chromeReserve(nv, minimumTopChromeHeight_);
  const QSizeF surface(content.width(), std::max(content.height() - c, 0.0));
  const QSizeF turned = Sizing::surfaceSize(surface, from, to);
  const double aspect = displayedPhoneSize_.width() / displayedPhoneSize_.height();
  if (!std::isfinite(turned.width()) || !(aspect > 0)) return invalid();
  const QSizeF target = Sizing::targetLedByWidth(turned.width(), aspect, c, sanitizedMinimums());
  if (!(target.width() > 0) || !(target.height() > 0)) return invalid();
  log().info(
      "[EasySizing] rotation resize applying reason=%{public}s from=%ld to=%ld currentWidth=%f currentHeight=%f "
      "targetWidth=%f targetHeight=%f effectiveTopChromeHeight=%f",
      reason, from, to, content.width(), content.height(), target.width(), target.height(), nv);
  applyContentSize(target, reason, "rotation");
}

// --- Live resize ---

void EasyWindowSizingController::windowWillStartLiveResize(QPointF mouse) {
  if (!window_) {
    log().info("[EasySizing] willStartLiveResize skipped branch=invalid-window");
    return;
  }
  inLiveResize_ = true;
  liveResizeStartContentSize_ = contentSize();
  liveResizeStartFrameSize_ = frame().size();
  liveResizeIsCornerAuthorized_ =
      EasyWindowResizeCornerPolicy::allowsResize(mouse, frame(), EasyWindowResizeCornerPolicy::activationDistance);
  log().info(
      "[EasySizing] willStartLiveResize contentWidth=%f contentHeight=%f rotation=%ld cornerAuthorized=%{bool}d "
      "mouseX=%f mouseY=%f",
      liveResizeStartContentSize_->width(), liveResizeStartContentSize_->height(), rotationDegrees_,
      *liveResizeIsCornerAuthorized_, mouse.x(), mouse.y());
}

QSizeF EasyWindowSizingController::windowWillResize(QSizeF proposed, QPointF mouse) {
  if (isApplyingProgrammaticFrame_) {
    log().debug("[EasySizing] willResize passthrough branch=programmatic proposedFrameWidth=%f proposedFrameHeight=%f",
                proposed.width(), proposed.height());
    return proposed;
  }
  if (!window_) return proposed;
  if (!liveResizeIsCornerAuthorized_) {
    liveResizeStartFrameSize_ = frame().size();
    liveResizeIsCornerAuthorized_ =
        EasyWindowResizeCornerPolicy::allowsResize(mouse, frame(), EasyWindowResizeCornerPolicy::activationDistance);
  }
  if (!*liveResizeIsCornerAuthorized_) {
    const QSizeF preserved = liveResizeStartFrameSize_.value_or(frame().size());
    log().debug(
        "[EasySizing] willResize blocked branch=non-corner proposedFrameWidth=%f proposedFrameHeight=%f "
        "preservedFrameWidth=%f preservedFrameHeight=%f",
        proposed.width(), proposed.height(), preserved.width(), preserved.height());
    return preserved;
  }
  const QSizeF extra = frameExtra();
  const QSizeF current = contentSize();
  const QSizeF proposedContent = proposed - extra;
  // No delegate was displaced, so the proposal is forwarded as it is.
  const QSizeF forwarded = proposed;
  const QSizeF forwardedContent = forwarded - extra;
  const QSizeF start = liveResizeStartContentSize_.value_or(current);
  const double nv = effectiveNonVideoHeight(window_);
  const double c = Sizing::chromeReserve(nv, minimumTopChromeHeight_);
  const auto answer =
      Sizing::liveResizeTarget(start, forwardedContent, rotationDegrees_, displayedPhoneSize_, c, sanitizedMinimums());
  if (!answer.target) {
    log().debug(
        "[EasySizing] willResize passthrough branch=invalid-target proposedFrameWidth=%f proposedFrameHeight=%f "
        "proposedContentWidth=%f proposedContentHeight=%f currentContentWidth=%f currentContentHeight=%f "
        "forwardedFrameWidth=%f forwardedFrameHeight=%f rotation=%ld",
        proposed.width(), proposed.height(), proposedContent.width(), proposedContent.height(), current.width(),
        current.height(), forwarded.width(), forwarded.height(), rotationDegrees_);
    return forwarded;
  }
  const QSizeF constrained = *answer.target + extra;
  log().debug(
      "[EasySizing] willResize constrained branch=user-live-resize driver=%{public}s hasVideoFrame=%{bool}d "
      "proposedFrameWidth=%f proposedFrameHeight=%f proposedContentWidth=%f proposedContentHeight=%f "
      "currentContentWidth=%f currentContentHeight=%f forwardedFrameWidth=%f forwardedFrameHeight=%f "
      "targetContentWidth=%f targetContentHeight=%f constrainedFrameWidth=%f constrainedFrameHeight=%f "
      "displayedPhoneWidth=%f displayedPhoneHeight=%f rotation=%ld",
      toString(answer.driver), videoFrameSize_.has_value(), proposed.width(), proposed.height(),
      proposedContent.width(), proposedContent.height(), current.width(), current.height(), forwarded.width(),
      forwarded.height(), answer.target->width(), answer.target->height(), constrained.width(), constrained.height(),
      displayedPhoneSize_.width(), displayedPhoneSize_.height(), rotationDegrees_);
  return constrained;
}

void EasyWindowSizingController::windowDidResize() {
  if (!window_) return;
  const QSizeF content = contentSize();
  log().debug("[EasySizing] didResize contentWidth=%f contentHeight=%f inLiveResize=%{bool}d", content.width(),
              content.height(), inLiveResize_);
}

void EasyWindowSizingController::windowDidEndLiveResize() {
  const QSizeF final = window_ ? contentSize() : QSizeF(0, 0);
  const auto driver = Sizing::resizeDriver(liveResizeStartContentSize_, final, rotationDegrees_);
  log().info(
      "[EasySizing] didEndLiveResize startContentWidth=%s startContentHeight=%s finalContentWidth=%f "
      "finalContentHeight=%f driver=%{public}s rotation=%ld",
      optionalNumber(liveResizeStartContentSize_ ? std::optional<double>(liveResizeStartContentSize_->width())
                                                 : std::nullopt),
      optionalNumber(liveResizeStartContentSize_ ? std::optional<double>(liveResizeStartContentSize_->height())
                                                 : std::nullopt),
      final.width(), final.height(), toString(driver), rotationDegrees_);
  const bool corner = liveResizeIsCornerAuthorized_.value_or(false);
  liveResizeStartContentSize_.reset();
  liveResizeStartFrameSize_.reset();
  liveResizeIsCornerAuthorized_.reset();
  inLiveResize_ = false;
  if (corner)
    enforceCurrentAspectIfNeeded("windowDidEndLiveResize", driver);
  else
    log().info("[EasySizing] didEndLiveResize aspect enforce skipped branch=non-corner");
}

// --- Events of the window ---

bool EasyWindowSizingController::eventFilter(QObject* watched, QEvent* event) {
  if (!window_) return false;
  // Every size the window system gives the window reaches its native window
  // first; the widget hears of it only when its own size differs.
  if (watched == static_cast<QObject*>(window_->windowHandle())) {
    if (event->type() == QEvent::Resize)
      configureWasRequested_ = takeRequested(requestedSizes_, static_cast<QResizeEvent*>(event)->size());
    if (event->type() == QEvent::Expose && window_->windowHandle()->isExposed() && awaitingPlacement_) {
      // Mapped: the window manager has placed it; what it still sends soon after is its own too.
      awaitingPlacement_ = false;
      programmaticFrameMoveGraceUntil_ =
          std::max(programmaticFrameMoveGraceUntil_, queue_.now() + programmaticGrace);
      // Mapped again after a restyle, the window can come back at the size it
      // had before the last one Velmora gave it, or one the window manager
      // chose, which the native window may already count as its own.
      WindowSystemGeometry::reassertClientSize(window_->windowHandle(), window_->size());
    }
    return false;
  }
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseMove:
    case QEvent::MouseButtonRelease: {
      auto* target = qobject_cast<QWidget*>(watched);
      if (!target || target->window() != window_.data()) return false;
      return handleMouse(target, static_cast<QMouseEvent*>(event));
    }
    default:
      break;
  }
  if (watched == window_.data()) {
    switch (event->type()) {
      case QEvent::Show:
        // Where the window manager puts the window before it maps it is not
        // the user's choice.
        awaitingPlacement_ = true;
        programmaticFrameMoveGraceUntil_ =
            std::max(programmaticFrameMoveGraceUntil_, queue_.now() + programmaticGrace);
        break;
      case QEvent::Move: {
        const QPoint position = static_cast<QMoveEvent*>(event)->pos();
        if (!event->spontaneous()) {
          // Velmora's own code placed it.
          noteRequested(requestedPositions_, position);
        } else if (!takeRequested(requestedPositions_, position) && !awaitingPlacement_ && !inLiveResize_ &&
                   !settingResizeFrame_) {
          windowWillMove();
          windowDidMove();
        }
        break;
      }
      case QEvent::Resize: {
        const auto* resize = static_cast<QResizeEvent*>(event);
        if (!event->spontaneous()) {
          // Velmora's own code sized the window; the window system confirms it later.
          noteRequested(requestedSizes_, resize->size());
          windowDidResize();
        } else if (configureWasRequested_ || isApplyingProgrammaticFrame_ || settingResizeFrame_ || inLiveResize_ ||
                   !window_->isVisible()) {
          windowDidResize();
        } else if (awaitingPlacement_) {
          keepSizeThroughPlacement(settledSize_);
        } else {
          handleForeignResize(settledSize_.isValid() ? settledSize_ : resize->oldSize());
        }
        configureWasRequested_ = false;
        if (window_) settledSize_ = window_->size();
        break;
      }
      case QEvent::WindowActivate:
        windowDidBecomeKey();
        windowDidBecomeMain();
        break;
      case QEvent::WindowDeactivate:
        windowDidResignKey();
        windowDidResignMain();
        break;
      default:
        break;
    }
  }
  return false;
}

bool EasyWindowSizingController::handleMouse(QWidget*, QMouseEvent* event) {
  const QPointF global = event->globalPosition();
  if (event->type() == QEvent::MouseButtonPress) {
    if (cornerDrag_ || inLiveResize_ || event->button() != Qt::LeftButton) return cornerDrag_.has_value();
    const QRectF f = frame();
    const QPointF local = window_->mapFromGlobal(global);
    if (!EasyWindowResizeCornerPolicy::allowsResize(global, f, EasyWindowResizeCornerPolicy::activationDistance) ||
        !EasyWindowResizeCornerPolicy::isOutsidePhoneOutline(local, QRectF(window_->rect())))
      return false;
    cornerDrag_ = CornerDrag{global, f, global.x() < f.center().x(), global.y() < f.center().y()};
    windowWillStartLiveResize(global);
    return true;
  }
  if (!cornerDrag_) return false;
  // A release that went elsewhere still ends the resize.
  const bool released = event->type() == QEvent::MouseButtonRelease ||
                        (event->type() == QEvent::MouseMove && !(event->buttons() & Qt::LeftButton));
  if (event->type() == QEvent::MouseMove && !released) {
    const CornerDrag& drag = *cornerDrag_;
    const QPointF delta = global - drag.pressGlobal;
    const QSizeF proposed(std::max(drag.startFrame.width() + (drag.left ? -delta.x() : delta.x()), 1.0),
                          std::max(drag.startFrame.height() + (drag.top ? -delta.y() : delta.y()), 1.0));
    const QSizeF answer = windowWillResize(proposed, global);
    // The corner opposite the dragged one stays where it was.
    const double x = drag.left ? drag.startFrame.right() - answer.width() : drag.startFrame.x();
    const double y = drag.top ? drag.startFrame.bottom() - answer.height() : drag.startFrame.y();
    programmaticFrameMoveGraceUntil_ = queue_.now() + programmaticGrace;
    settingResizeFrame_ = true;
    setFrame(QRectF(x, y, answer.width(), answer.height()));
    settingResizeFrame_ = false;
    windowDidResize();
    return true;
  }
  if (released) {
    cornerDrag_.reset();
    programmaticFrameMoveGraceUntil_ = queue_.now() + programmaticGrace;
    windowDidEndLiveResize();
    return true;
  }
  return false;
}

template <typename T>
void EasyWindowSizingController::noteRequested(std::vector<T>& requests, T value) {
  // A few are enough: the window system confirms them in order, and quickly.
  constexpr std::size_t kept = 16;
  if (requests.size() == kept) requests.erase(requests.begin());
  requests.push_back(value);
}

template <typename T>
bool EasyWindowSizingController::takeRequested(std::vector<T>& requests, T value) {
  const auto found = std::find(requests.begin(), requests.end(), value);
  if (found == requests.end()) return false;
  // The ones asked for before it were overtaken by it.
  requests.erase(requests.begin(), found + 1);
  return true;
}

// Shown and not mapped yet, the window can be framed at the size it had
// before Velmora's last request (openbox maps a remade window at the size it
// was made with): no user resizes a window that is not on the screen, so
// the size Velmora gave it is asked for again, wherever the pointer is.
void EasyWindowSizingController::keepSizeThroughPlacement(QSize ownContentSize) {
  if (!ownContentSize.isValid() || ownContentSize.isEmpty()) {
    windowDidResize();
    return;
  }
  programmaticFrameMoveGraceUntil_ = queue_.now() + programmaticGrace;
  settingResizeFrame_ = true;
  setFrame(QRectF(frame().topLeft(), QSizeF(ownContentSize) + frameExtra()));
  settingResizeFrame_ = false;
  windowDidResize();
}

void EasyWindowSizingController::handleForeignResize(QSizeF oldContentSize) {
  // A size change made by the window manager or another program: one
  // proposal, decided from where the pointer is now, answered at once.
  const QSizeF extra = frameExtra();
  const QRectF now = frame();
  const QSizeF proposed = now.size();
  // The frame the proposal starts from is the one before the change.
  const QSizeF oldFrame = oldContentSize.isValid() ? oldContentSize + extra : proposed;
  inLiveResize_ = true;
  liveResizeStartContentSize_ = oldContentSize.isValid() ? std::optional<QSizeF>(oldContentSize) : std::nullopt;
  liveResizeStartFrameSize_ = oldFrame;
  liveResizeIsCornerAuthorized_ = EasyWindowResizeCornerPolicy::allowsResize(
      QCursor::pos(), QRectF(now.topLeft(), oldFrame), EasyWindowResizeCornerPolicy::activationDistance);
  const QSizeF answer = windowWillResize(proposed, QCursor::pos());
  if (std::abs(answer.width() - proposed.width()) > 0.5 || std::abs(answer.height() - proposed.height()) > 0.5) {
    programmaticFrameMoveGraceUntil_ = queue_.now() + programmaticGrace;
    settingResizeFrame_ = true;
    setFrame(QRectF(now.topLeft(), answer));
    settingResizeFrame_ = false;
  }
  windowDidEndLiveResize();
}

}  // namespace velmora
