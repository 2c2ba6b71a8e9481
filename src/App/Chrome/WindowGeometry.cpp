/*
 * Computes where main windows go and how large their content may be, from sizes and rectangles
 * that the caller passes in; no window is touched here. Sizes are raised to a minimum, capped by
 * the screen area, and reported only when they differ by more than sizeTolerance. The aspect code
 * turns a policy and a height into a width, and WindowChromeDeferral, the one part with state,
 * holds a width until its queued run collects it.
 */
#include "App/Chrome/WindowGeometry.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "Utilities/LogFormat.h"

namespace velmora::WindowGeometry {

// Matches by case-sensitive substring, so a longer reason such as "relaunch" also gets the large
// minimum.
QSizeF comfortableMinimumContentSize(std::string_view reason) {
  static constexpr std::array<std::string_view, 5> large{"launch", "dock-reopen", "created", "main-window-closed",
                                                         "dev-menu"};
  for (auto entry : large)
    if (reason.find(entry) != std::string_view::npos) return comfortableMinimumLarge;
  return comfortableMinimumSmall;
}

MainWindowNormalization normalizeMainWindow(const QRectF& frame, const QSizeF& content, const QRectF& visibleFrame,
                                            const QSizeF& comfortableMinimum) {
  MainWindowNormalization result;
  result.recenter = !frame.intersects(visibleFrame);
  // The screen bound wins over the comfortable minimum.
  const double width =
      std::min(std::max(content.width(), comfortableMinimum.width()), visibleFrame.width() - delegateScreenMargin);
  const double height =
      std::min(std::max(content.height(), comfortableMinimum.height()), visibleFrame.height() - delegateScreenMargin);
  // With a 1366x768 visible frame and a 760x560 minimum, content of 1400x600 is capped at 1326x728
  // and becomes 1326x600.
  if (differsBeyondTolerance(content.width(), width) || differsBeyondTolerance(content.height(), height))
    result.contentSize = QSizeF(width, height);
  return result;
}

QPointF centredOrigin(const QSizeF& frameSize, const QRectF& visibleFrame) {
  return {visibleFrame.center().x() - frameSize.width() * 0.5, visibleFrame.center().y() - frameSize.height() * 0.5};
}

QRectF dashboardAllowedArea(const QRectF& visibleFrame) {
  return visibleFrame.adjusted(dashboardScreenInset, dashboardScreenInset, -dashboardScreenInset,
                               -dashboardScreenInset);
}

// force sends the window to the primary screen whatever its size. The minimum is checked without a
// tolerance, so a width of 359.5 is too small.
DashboardLaunchAction dashboardLaunchAction(const QSizeF& content, bool force) {
  if (content.width() < dashboardMinimumContentSize.width())
    return force ? DashboardLaunchAction::restoreOnPrimaryScreen : DashboardLaunchAction::restoreCentred;
  if (force) return DashboardLaunchAction::restoreOnPrimaryScreen;
  if (content.height() < dashboardMinimumContentSize.height()) return DashboardLaunchAction::restoreCentred;
  return DashboardLaunchAction::none;
}

std::optional<QSizeF> clampedDashboardContentSize(const QSizeF& content, const QRectF& allowed) {
  // The allowed area is applied last and so beats the minimum. Content of 1040x700 in a 1000x676
  // area becomes 1000x676, while 1000.5x676 is within tolerance and yields nothing.
  const double width = std::min(std::max(content.width(), dashboardMinimumContentSize.width()), allowed.width());
  const double height = std::min(std::max(content.height(), dashboardMinimumContentSize.height()), allowed.height());
  if (differsBeyondTolerance(content.width(), width) || differsBeyondTolerance(content.height(), height))
    return QSizeF(width, height);
  return std::nullopt;
}

// With y pointing down the top edge is the smaller y, so the top-edge clamp
// is applied last to win over the bottom one.
QPointF clampedStandardWindowOrigin(const QRectF& frame, const QRectF& allowed) {
  // Horizontally the right-edge clamp comes last. A frame 1500 wide in an area from 12 to 1428
  // gets x = -72, so it overflows on the left.
  const double x = std::min(allowed.right() - frame.width(), std::max(frame.left(), allowed.left()));
  const double y = std::max(allowed.top(), std::min(frame.top(), allowed.bottom() - frame.height()));
  return {x, y};
}

QPointF primaryScreenDashboardOrigin(const QSizeF& frameSize, const QRectF& allowed) {
  const double w = frameSize.width(), h = frameSize.height();
  const double x = std::min(allowed.right() - w, std::max(allowed.center().x() - w / 2, allowed.left()));
  const double y = std::max(allowed.top(), std::min(allowed.center().y() - h / 2, allowed.bottom() - h));
  return {x, y};
}

// A frame minimum counts only when finite and positive. With a content minimum of 360, a frame
// minimum of 400 and 20 of decoration, the result is max(360, 380) = 380.
MinimumContentWidth minimumContentWidth(double contentMinWidth, double frameMinWidth,
                                        double frameHorizontalDecoration) {
  MinimumContentWidth m;
  m.contentMinWidth = std::isfinite(contentMinWidth) ? contentMinWidth : 0;
  m.frameMinWidth = std::isfinite(frameMinWidth) ? frameMinWidth : 0;
  if (std::isfinite(frameMinWidth) && frameMinWidth > 0) {
    m.frameDerivedContentWidth = frameMinWidth - frameHorizontalDecoration;
    m.minimumWidth = std::max(m.contentMinWidth, m.frameDerivedContentWidth);
  } else {
    m.minimumWidth = m.contentMinWidth;
  }
  if (m.minimumWidth < 0) m.minimumWidth = 0;
  return m;
}

AspectEvaluation evaluateAspect(const VelmoraWindowAspectPolicy& policy, const QSizeF& content, double boundsHeight,
                                double minimumWidth) {
  AspectEvaluation e;
  switch (policy.kind) {
    case VelmoraWindowAspectPolicy::Kind::disabled: e.branch = AspectEvaluation::Branch::disabled; return e;
    case VelmoraWindowAspectPolicy::Kind::contentAspect:
      // The negated comparison rejects a NaN height along with zero and negative ones, before the
      // division below.
      if (!(policy.size.height() > 0)) {
        e.branch = AspectEvaluation::Branch::invalidHeight;
        e.invalidHeight = policy.size.height();
        return e;
      }
      e.ratio = policy.size.width() / policy.size.height();
      e.driverHeight = content.height();
      break;
    case VelmoraWindowAspectPolicy::Kind::visibleContentPhoneSurface: {
      if (!(policy.size.height() > 0)) {
        e.branch = AspectEvaluation::Branch::invalidPhoneHeight;
        e.invalidHeight = policy.size.height();
        return e;
      }
      const double base = boundsHeight > 0 ? boundsHeight : content.height();
      const double driver = base - policy.reservedTopHeight;
      // With 40 reserved and a bounds height of 884, a 390x844 phone gives driver 844 and width
      // 390. A reserve taller than the base gives 0, which leaves the minimum width.
      e.driverHeight = driver > 0 ? driver : 0;
      e.ratio = policy.size.width() / policy.size.height();
      break;
    }
  }
  e.branch = AspectEvaluation::Branch::evaluated;
  e.policyName = policy.policyName();
  e.rawExpectedWidth = e.driverHeight * e.ratio;
  e.expectedWidth = std::max(e.rawExpectedWidth, minimumWidth);
  e.needsResize = differsBeyondTolerance(content.width(), e.expectedWidth);
  return e;
}

bool WindowChromeDeferral::takeConfigure(std::uint64_t token) {
  // Two schedules return 1 and 2; then takeConfigure(1) fails and takeConfigure(2) succeeds once.
  // Token 0 means that none is scheduled.
  if (token == 0 || token != configureToken_) return false;
  configureToken_ = 0;
  return true;
}

WindowChromeDeferral::ScheduleOutcome WindowChromeDeferral::scheduleWidth(double width) {
  // The width is overwritten even when a run is already queued, so that run uses the newest one.
  // Only the queued outcome calls for posting a run.
  pendingContentWidth_ = width;
  if (isResizeScheduled_) return ScheduleOutcome::coalesced;
  isResizeScheduled_ = true;
  return ScheduleOutcome::queued;
}

bool WindowChromeDeferral::cancelPendingWidth() {
  if (!pendingContentWidth_ && !isResizeScheduled_) return false;
  // isResizeScheduled_ stays set, since the queued run is still to come; it will report
  // noPendingWidth unless a newer width arrives first.
  pendingContentWidth_.reset();
  return true;
}

WindowChromeDeferral::Run WindowChromeDeferral::beginScheduledRun(bool policyDisabled) {
  // Cleared before every branch, so that a width scheduled from now on queues a new run.
  isResizeScheduled_ = false;
  if (policyDisabled) {
    pendingContentWidth_.reset();
    return {Run::Branch::policyDisabled};
  }
  if (!pendingContentWidth_) return {Run::Branch::noPendingWidth};
  Run run{Run::Branch::ready, *pendingContentWidth_};
  pendingContentWidth_.reset();
  return run;
}

std::string rectText(const QRectF& rect) {
  auto n = [](double v) { return formatLogMessage("%g", v); };
  return "{{" + n(rect.x()) + ", " + n(rect.y()) + "}, {" + n(rect.width()) + ", " + n(rect.height()) + "}}";
}

}  // namespace velmora::WindowGeometry
