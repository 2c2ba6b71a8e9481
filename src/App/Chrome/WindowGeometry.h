#pragma once

// The sizing and placement rules of main windows, as pure functions. All
// rectangles are in Qt's screen coordinates: the y axis points down, so a
// rectangle's top() is its upper edge.

#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "App/Chrome/VelmoraWindowChrome.h"

namespace velmora::WindowGeometry {

inline constexpr double sizeTolerance = 1.0;  // sizes within this count as equal
inline const QSizeF dashboardMinimumContentSize{360, 460};
inline const QSizeF dashboardLaunchContentSize{1040, 700};
inline constexpr double dashboardScreenInset = 12;

inline bool differsBeyondTolerance(double a, double b) { return std::abs(a - b) > sizeTolerance; }

// --- The application delegate's recovery of main windows ---

inline const QSizeF comfortableMinimumLarge{760, 560};
inline const QSizeF comfortableMinimumSmall{360, 460};
inline constexpr double delegateScreenMargin = 40;  // in total, not per side
// Set on a window whose size another component keeps (the Easy window's
// sizing controller): the recovery never resizes it, it only brings it back
// onto the screen.
inline constexpr const char* sizeOwnerProperty = "velmoraSizeOwner";

// The large minimum for reasons naming a launch, a Dock reopen, a created
// window, a closed main window or the developer menu; the small one otherwise.
QSizeF comfortableMinimumContentSize(std::string_view reason);

struct MainWindowNormalization {
  std::optional<QSizeF> contentSize;  // set when the window must be resized
  bool recenter = false;              // the frame lay wholly outside the visible frame
};
MainWindowNormalization normalizeMainWindow(const QRectF& frame, const QSizeF& content, const QRectF& visibleFrame,
                                            const QSizeF& comfortableMinimum);
// The origin that centres a frame of this size in the visible frame.
QPointF centredOrigin(const QSizeF& frameSize, const QRectF& visibleFrame);

// --- The dashboard window chrome ---

QRectF dashboardAllowedArea(const QRectF& visibleFrame);

enum class DashboardLaunchAction { none, restoreCentred, restoreOnPrimaryScreen };
DashboardLaunchAction dashboardLaunchAction(const QSizeF& content, bool force);

// The content size that keeps a dashboard window inside the allowed area and
// above its minimum; absent when the current size is already within tolerance.
std::optional<QSizeF> clampedDashboardContentSize(const QSizeF& content, const QRectF& allowed);
// Moves a frame into the allowed area; a frame too large for it keeps its
// top and right edges inside.
QPointF clampedStandardWindowOrigin(const QRectF& frame, const QRectF& allowed);
// Centred in the allowed area, clamped into it the same way.
QPointF primaryScreenDashboardOrigin(const QSizeF& frameSize, const QRectF& allowed);

// --- Aspect-ratio enforcement ---

struct MinimumContentWidth {
  double contentMinWidth = 0;           // the window's content minimum, 0 when not finite
  double frameMinWidth = 0;             // 0 when not finite
  double frameDerivedContentWidth = 0;  // content width of a frame of the minimum size
  double minimumWidth = 0;
};
// `frameHorizontalDecoration` is the frame width minus the content width.
MinimumContentWidth minimumContentWidth(double contentMinWidth, double frameMinWidth, double frameHorizontalDecoration);

struct AspectEvaluation {
  enum class Branch { disabled, invalidHeight, invalidPhoneHeight, evaluated };
  Branch branch = Branch::disabled;
  double invalidHeight = 0;  // the offending height for the invalid branches
  std::string policyName;
  double ratio = 0;
  double driverHeight = 0;
  double rawExpectedWidth = 0;
  double expectedWidth = 0;
  bool needsResize = false;
};
// Only the width follows the ratio; the current height drives it.
AspectEvaluation evaluateAspect(const VelmoraWindowAspectPolicy& policy, const QSizeF& content, double boundsHeight,
                                double minimumContentWidth);

// The deferred work of one window accessor: configurations superseded by a
// newer schedule, and a queue of one for the aspect resize whose last width wins.
class WindowChromeDeferral {
 public:
  std::uint64_t scheduleConfigure() { return configureToken_ = ++nextToken_; }
  // True (and the token is used up) when `token` is still the latest one.
  bool takeConfigure(std::uint64_t token);
  void clearConfigureToken() { configureToken_ = 0; }

  enum class ScheduleOutcome { queued, coalesced };
  ScheduleOutcome scheduleWidth(double width);
  // Clears the pending width; false when there was nothing pending or queued.
  bool cancelPendingWidth();

  struct Run {
    enum class Branch { policyDisabled, noPendingWidth, ready };
    Branch branch;
    double width = 0;
  };
  // The queued resize runs: the queue becomes idle.
  Run beginScheduledRun(bool policyDisabled);

  std::optional<double> pendingContentWidth() const { return pendingContentWidth_; }
  bool isResizeScheduled() const { return isResizeScheduled_; }

 private:
  std::uint64_t configureToken_ = 0;
  std::uint64_t nextToken_ = 0;
  std::optional<double> pendingContentWidth_;
  bool isResizeScheduled_ = false;
};

// The NSStringFromRect-style text of a rectangle: "{{x, y}, {w, h}}".
std::string rectText(const QRectF& rect);

}  // namespace velmora::WindowGeometry
