/*
 * Tells a callback where the pointer is over the header, or that it is not there. Reports have two
 * sources: Qt's enter, move and leave events, and a direct reading of the cursor after a new
 * callback, a resize, a show or a change of parent. Positions pass through report(), which tests
 * them against the bounds, and every path ends in reportHover(), the only place that runs the
 * callback. The event handlers report only while the window is active; the direct readings do not
 * ask for that.
 */
#include "Views/Easy/EasyPresentationHeaderHoverTracker.h"

#include <QCursor>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QWindow>
#include <cmath>
#include <sstream>

#include "Platform/Desktop/QtInputEventFilter.h"
#include "Platform/Queues/MainQueue.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

EasyPresentationHeaderHoverTracker::EasyPresentationHeaderHoverTracker(QWidget* parent)
    : EasyPresentationHeaderHoverTracker(MainQueue::shared(), parent) {}

EasyPresentationHeaderHoverTracker::EasyPresentationHeaderHoverTracker(DispatchQueue& mainQueue, QWidget* parent)
    : QWidget(parent), mainQueue_(mainQueue) {
  setObjectName("easy-presentation-header-hover-tracker");
  setAttribute(Qt::WA_NoSystemBackground);
  setFocusPolicy(Qt::NoFocus);
  // Without tracking, Qt sends moves only while a button is held, and hovering would go unnoticed.
  setMouseTracking(true);
  VelmoraLogger::easyMode().info("[EasyPresentationHover] tracker created branch=makeWidget");
}

// Stores the new callback at once but reports the position later, from the queue, so the callback
// is not run inside this call. The callback is looked up when the report runs: after two quick
// updates, both reports go to the second one.
void EasyPresentationHeaderHoverTracker::update(Callback onHoverChange) {
  onHoverChange_ = std::move(onHoverChange);
  VelmoraLogger::easyMode().debug("[EasyPresentationHover] tracker updated branch=updateWidget");
  // The widget may be deleted before the queued block runs; the QPointer is then null and the
  // report is dropped.
  QPointer<EasyPresentationHeaderHoverTracker> weak(this);
  mainQueue_.async([weak] {
    if (weak) weak->reportCurrentMouseLocation("update");
  });
}

// False also when the tracker is itself the top-level widget or its window has no native handle
// yet.
bool EasyPresentationHeaderHoverTracker::windowActive() const {
  const QWidget* top = window();
  return top != this && top->windowHandle() && top->windowHandle()->isActive();
}

// Passes the position on if it lies within the bounds and an empty one otherwise, so the callback
// hears about leaving as well as being inside.
void EasyPresentationHeaderHoverTracker::report(QPointF local, const std::string& reason) {
  const Logger& log = VelmoraLogger::easyMode();
  const double w = width(), h = height();
  // A widget without area, as before its first layout, cannot contain the pointer and is reported
  // as not hovered.
  if (!(std::isfinite(w) && std::isfinite(h) && w > 0 && h > 0)) {
    log.info("[EasyPresentationHover] report skipped reason=%{public}s branch=invalid-bounds boundsWidth=%f "
             "boundsHeight=%f",
             reason, w, h);
    reportHover(std::nullopt, reason);
    return;
  }
  // The bottom-up coordinates of the tracking area: x in [0, w), y in [0, h).
  const double upX = local.x(), upY = h - local.y();
  // Because y is flipped, the edges differ from the usual top-down test. With a height of 40, a
  // local y of 0 gives 40 and is outside, while a local y of 40 gives 0 and is inside.
  if (upX >= 0 && upX < w && upY >= 0 && upY < h) {
    log.debug(
        "[EasyPresentationHover] report reason=%{public}s branch=inside localX=%f localY=%f widgetX=%f widgetY=%f "
        "boundsWidth=%f boundsHeight=%f",
        reason, upX, upY, local.x(), local.y(), w, h);
    // The callback gets the original top-down point; the flipped values serve only the test and
    // the log.
    reportHover(local, reason);
    return;
  }
  log.debug("[EasyPresentationHover] report reason=%{public}s branch=outside localX=%f localY=%f boundsWidth=%f "
            "boundsHeight=%f",
            reason, upX, upY, w, h);
  reportHover(std::nullopt, reason);
}

void EasyPresentationHeaderHoverTracker::reportHover(std::optional<QPointF> location, const std::string& reason) {
  const Logger& log = VelmoraLogger::easyMode();
  if (!onHoverChange_) {
    log.info("[EasyPresentationHover] callback skipped reason=%{public}s branch=no-callback locationPresent=%{bool}d",
             reason, location.has_value());
    return;
  }
  std::ostringstream y;
  // The classic locale keeps the decimal separator a dot, which the search below relies on.
  y.imbue(std::locale::classic());
  y << (location ? location->y() : -1.0);
  std::string yText = y.str();
  // Makes whole numbers look like decimals in the log: 12 becomes "12.0", 12.5 stays as it is, and
  // an absent location is shown as "-1.0". The callback never sees this text.
  if (yText.find('.') == std::string::npos && yText.find('e') == std::string::npos) yText += ".0";
  log.debug("[EasyPresentationHover] callback reporting reason=%{public}s locationPresent=%{bool}d y=%s", reason,
            location.has_value(), yText);
  // The prefix marks the source, so "mouse-moved" arrives as "tracking-mouse-moved".
  onHoverChange_(location, "tracking-" + reason);
}

// Reads the cursor itself instead of waiting for an event. This matters when the widget moves or
// resizes under a still pointer.
void EasyPresentationHeaderHoverTracker::reportCurrentMouseLocation(const std::string& reason) {
  const QWidget* top = window();
  // Without a surrounding native window the hover is reported as ended, so no earlier position
  // stays in force.
  if (top == this || !top->windowHandle()) {
    VelmoraLogger::easyMode().info(
        "[EasyPresentationHover] report skipped reason=%{public}s branch=no-window boundsWidth=%f boundsHeight=%f",
        reason, double(width()), double(height()));
    reportHover(std::nullopt, reason);
    return;
  }
  report(mapFromGlobal(QCursor::pos()), reason);
}

// Sets the flag and logs, with the flag choosing the first message. The hover reports themselves
// come from the Qt event handlers.
void EasyPresentationHeaderHoverTracker::updateTrackingAreas() {
  const Logger& log = VelmoraLogger::easyMode();
  if (trackingAreaInstalled_) log.debug("[EasyPresentationHover] tracking area removed branch=replace");
  else log.debug("[EasyPresentationHover] tracking area remove skipped branch=none");
  trackingAreaInstalled_ = true;
  log.info("[EasyPresentationHover] tracking area installed "
           "options=mouse-entered-exited-moved-active-key-window-in-visible-rect boundsWidth=%f boundsHeight=%f",
           double(width()), double(height()));
}

bool EasyPresentationHeaderHoverTracker::event(QEvent* event) {
  // The base class handles the event first, and its result is returned unchanged whatever is
  // reported here.
  const bool handled = QWidget::event(event);
  if (event->type() == QEvent::ParentChange || event->type() == QEvent::Show) {
    const Logger& log = VelmoraLogger::easyMode();
    const QWidget* top = window();
    if (top != this && top->windowHandle())
      log.info("[EasyPresentationHover] moved to window branch=attached windowNumber=%ld acceptsMouseMoved=true "
               "boundsWidth=%f boundsHeight=%f",
               long(QtInputEventFilter::windowNumber(top->windowHandle())), double(width()), double(height()));
    else
      log.info("[EasyPresentationHover] moved to window branch=detached boundsWidth=%f boundsHeight=%f",
               double(width()), double(height()));
    // Either event can change whether and where the pointer is over the widget, so the position is
    // read afresh.
    reportCurrentMouseLocation("viewDidMoveToWindow");
  }
  return handled;
}

void EasyPresentationHeaderHoverTracker::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  updateTrackingAreas();
  // The new size is already in effect, so the cursor is tested against the new bounds.
  reportCurrentMouseLocation("layout");
}

void EasyPresentationHeaderHoverTracker::enterEvent(QEnterEvent* event) {
  QWidget::enterEvent(event);
  if (windowActive()) report(event->position(), "mouse-entered");
}

void EasyPresentationHeaderHoverTracker::mouseMoveEvent(QMouseEvent* event) {
  QWidget::mouseMoveEvent(event);
  if (windowActive()) report(event->position(), "mouse-moved");
}

void EasyPresentationHeaderHoverTracker::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  // As with enter and move, nothing is reported while the window is inactive.
  if (!windowActive()) return;
  VelmoraLogger::easyMode().info(
      "[EasyPresentationHover] report reason=mouse-exited branch=outside boundsWidth=%f boundsHeight=%f",
      double(width()), double(height()));
  // Reports the exit directly, since a leave event carries no position to test.
  reportHover(std::nullopt, "mouse-exited");
}

}  // namespace velmora
