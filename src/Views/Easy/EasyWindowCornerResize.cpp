/*
 * Turns a left drag from a corner, or a size change made elsewhere, into the sequence begin,
 * propose, end, and applies the resulting frame through the tracker. mouseEvent feeds the sequence
 * step by step, while answerForeignResize fills in the start state itself and runs one propose and
 * end. The start sizes, the corner decision and the active flag last until end or reset, and the
 * host's aspect state is fetched afresh for each proposal. Proposals and answers are frame sizes
 * but the aspect policy works on content sizes, so the decorations are taken off and put back
 * around it.
 */
#include "Views/Easy/EasyWindowCornerResize.h"

#include <QCursor>
#include <QMouseEvent>
#include <QWidget>
#include <cmath>

#include "App/Easy/EasyWindowResizeCornerPolicy.h"
#include "Utilities/LogFormat.h"
#include "Utilities/VelmoraLogger.h"
#include "Views/Easy/EasyWindowFrameTracker.h"

namespace velmora {

namespace {

using Sizing = EasyWindowVideoSizing;
using Corner = EasyWindowResizeCornerPolicy;

const Logger& resizeLog() { return VelmoraLogger::easyMode(); }

std::string startSideText(const std::optional<QSizeF>& size, bool width) {
  return size ? formatLogMessage("%.1f", width ? size->width() : size->height()) : std::string("-1.0");
}

}  // namespace

EasyWindowCornerResize::EasyWindowCornerResize(EasyWindowFrameTracker& tracker, Host& host)
    : tracker_(tracker), host_(host) {}

// The tracker needs the same flag: while it is set, sizes and moves the window system reports are
// taken as part of the resize and not as a new foreign resize or a user's move.
void EasyWindowCornerResize::setActive(bool active) {
  active_ = active;
  tracker_.setResizing(active);
}

// Drops a resize without finishing it: the host gets no cornerResizeEnded, so no aspect
// enforcement follows.
void EasyWindowCornerResize::reset() {
  startContentSize_.reset();
  startFrameSize_.reset();
  isCornerAuthorized_.reset();
  drag_.reset();
  setActive(false);
}

void EasyWindowCornerResize::begin(QPointF pointer) {
  if (!tracker_.window()) {
    resizeLog().info("[EasySizing] willStartLiveResize skipped branch=invalid-window");
    return;
  }
  setActive(true);
  startContentSize_ = tracker_.contentSize();
  startFrameSize_ = tracker_.frame().size();
  isCornerAuthorized_ = Corner::allowsResize(pointer, tracker_.frame(), Corner::activationDistance);
  resizeLog().info(
      "[EasySizing] willStartLiveResize contentWidth=%f contentHeight=%f rotation=%ld cornerAuthorized=%{bool}d "
      "mouseX=%f mouseY=%f",
      startContentSize_->width(), startContentSize_->height(), host_.aspectState().rotationDegrees,
      *isCornerAuthorized_, pointer.x(), pointer.y());
}

QSizeF EasyWindowCornerResize::propose(QSizeF proposed, QPointF pointer) {
  if (!tracker_.window()) return proposed;
  // Without a begin that reached a window there is no corner decision yet, so the first proposal
  // makes it, and later ones keep it even when the pointer leaves the corner.
  if (!isCornerAuthorized_) {
    startFrameSize_ = tracker_.frame().size();
    isCornerAuthorized_ = Corner::allowsResize(pointer, tracker_.frame(), Corner::activationDistance);
  }
  if (!*isCornerAuthorized_) {
    const QSizeF preserved = startFrameSize_.value_or(tracker_.frame().size());
    resizeLog().debug("[EasySizing] willResize blocked branch=non-corner proposedFrameWidth=%f proposedFrameHeight=%f "
                      "preservedFrameWidth=%f preservedFrameHeight=%f",
                      proposed.width(), proposed.height(), preserved.width(), preserved.height());
    return preserved;
  }
  const EasyWindowAspectState state = host_.aspectState();
  const QSizeF extra = tracker_.frameExtra();
  const QSizeF current = tracker_.contentSize();
  // With decorations of 8 by 30, a proposed frame of 408 by 830 is judged as content of 400 by
  // 800, and the same 8 by 30 is added to the target below.
  const QSizeF proposedContent = proposed - extra;
  const QSizeF start = startContentSize_.value_or(current);
  const auto answer = EasyWindowAspectPolicy::cornerResize(state, start, proposedContent);
  const QSizeF phone = state.displayedPhoneSize;
  if (!answer.target) {
    resizeLog().debug(
        "[EasySizing] willResize passthrough branch=invalid-target proposedFrameWidth=%f proposedFrameHeight=%f "
        "proposedContentWidth=%f proposedContentHeight=%f currentContentWidth=%f currentContentHeight=%f "
        "forwardedFrameWidth=%f forwardedFrameHeight=%f rotation=%ld",
        proposed.width(), proposed.height(), proposedContent.width(), proposedContent.height(), current.width(),
        current.height(), proposed.width(), proposed.height(), state.rotationDegrees);
    return proposed;
  }
  const QSizeF constrained = *answer.target + extra;
  resizeLog().debug(
      "[EasySizing] willResize constrained branch=user-live-resize driver=%{public}s hasVideoFrame=%{bool}d "
      "proposedFrameWidth=%f proposedFrameHeight=%f proposedContentWidth=%f proposedContentHeight=%f "
      "currentContentWidth=%f currentContentHeight=%f forwardedFrameWidth=%f forwardedFrameHeight=%f "
      "targetContentWidth=%f targetContentHeight=%f constrainedFrameWidth=%f constrainedFrameHeight=%f "
      "displayedPhoneWidth=%f displayedPhoneHeight=%f rotation=%ld",
      toString(answer.driver), host_.hasVideoFrame(), proposed.width(), proposed.height(), proposedContent.width(),
      proposedContent.height(), current.width(), current.height(), proposed.width(), proposed.height(),
      answer.target->width(), answer.target->height(), constrained.width(), constrained.height(), phone.width(),
      phone.height(), state.rotationDegrees);
  return constrained;
}

void EasyWindowCornerResize::end() {
  const QSizeF final = tracker_.window() ? tracker_.contentSize() : QSizeF(0, 0);
  const int rotation = host_.aspectState().rotationDegrees;
  // The driver has to be worked out before the start size is cleared.
  const auto driver = Sizing::resizeDriver(startContentSize_, final, rotation);
  resizeLog().info("[EasySizing] didEndLiveResize startContentWidth=%s startContentHeight=%s finalContentWidth=%f "
                   "finalContentHeight=%f driver=%{public}s rotation=%ld",
                   startSideText(startContentSize_, true), startSideText(startContentSize_, false), final.width(),
                   final.height(), toString(driver), rotation);
  const bool corner = isCornerAuthorized_.value_or(false);
  startContentSize_.reset();
  startFrameSize_.reset();
  isCornerAuthorized_.reset();
  // The active flag goes down before the host is told, because the host's enforcement skips its
  // work while isActive() is true.
  setActive(false);
  if (corner) host_.cornerResizeEnded(driver);
  else resizeLog().info("[EasySizing] didEndLiveResize aspect enforce skipped branch=non-corner");
}

bool EasyWindowCornerResize::mouseEvent(QMouseEvent* event) {
  QWidget* window = tracker_.window();
  if (!window) return false;
  const QPointF global = event->globalPosition();
  if (event->type() == QEvent::MouseButtonPress) {
    // A second press during a drag is swallowed; a press of another button, or one during a resize
    // without a drag, is left to the widgets.
    if (drag_ || active_ || event->button() != Qt::LeftButton) return drag_.has_value();
    const QRectF f = tracker_.frame();
    // The corner test uses screen coordinates and the frame with its decorations, the outline test
    // the window's own coordinates. Both must pass.
    const QPointF local = window->mapFromGlobal(global);
    if (!Corner::allowsResize(global, f, Corner::activationDistance) ||
        !Corner::isOutsidePhoneOutline(local, QRectF(window->rect())))
      return false;
    drag_ = Drag{global, f, global.x() < f.center().x(), global.y() < f.center().y()};
    begin(global);
    return true;
  }
  if (!drag_) return false;
  // A release that went elsewhere still ends the resize.
  const bool released = event->type() == QEvent::MouseButtonRelease ||
                        (event->type() == QEvent::MouseMove && !(event->buttons() & Qt::LeftButton));
  if (event->type() == QEvent::MouseMove && !released) {
    const Drag& drag = *drag_;
    const QPointF delta = global - drag.pressGlobal;
    // Dragging a left edge outwards gives a negative x delta, so its sign is turned: a 400 wide
    // frame pulled 20 to the left becomes 420, and its x then moves 20 to the left too. The floor
    // of 1 keeps a drag past the opposite corner from giving a negative size.
    const QSizeF proposed(std::max(drag.startFrame.width() + (drag.left ? -delta.x() : delta.x()), 1.0),
                          std::max(drag.startFrame.height() + (drag.top ? -delta.y() : delta.y()), 1.0));
    const QSizeF answer = propose(proposed, global);
    // The corner opposite the dragged one stays where it was.
    const double x = drag.left ? drag.startFrame.right() - answer.width() : drag.startFrame.x();
    const double y = drag.top ? drag.startFrame.bottom() - answer.height() : drag.startFrame.y();
    tracker_.setFrame(QRectF(x, y, answer.width(), answer.height()));
    return true;
  }
  if (released) {
    drag_.reset();
    // Reports of the last frame can arrive after the resize has ended; the grace time keeps them
    // from counting as a user's move.
    tracker_.openGrace();
    end();
    return true;
  }
  return false;
}

void EasyWindowCornerResize::answerForeignResize(QSizeF oldContentSize) {
  // One proposal, decided from where the pointer is now, answered at once.
  const QSizeF extra = tracker_.frameExtra();
  const QRectF now = tracker_.frame();
  const QSizeF proposed = now.size();
  // The frame the proposal starts from is the one before the change.
  const QSizeF oldFrame = oldContentSize.isValid() ? oldContentSize + extra : proposed;
  setActive(true);
  startContentSize_ = oldContentSize.isValid() ? std::optional<QSizeF>(oldContentSize) : std::nullopt;
  startFrameSize_ = oldFrame;
  // The pointer is tested against the old size placed at the present origin, because the edge it
  // grabbed may have moved away from it already.
  isCornerAuthorized_ =
      Corner::allowsResize(QCursor::pos(), QRectF(now.topLeft(), oldFrame), Corner::activationDistance);
  const QSizeF answer = propose(proposed, QCursor::pos());
  // Differences up to half a pixel are left alone, as setFrame rounds to whole pixels: 400.4 for a
  // proposed 400 changes nothing, 401 is corrected.
  if (std::abs(answer.width() - proposed.width()) > 0.5 || std::abs(answer.height() - proposed.height()) > 0.5)
    tracker_.setFrame(QRectF(now.topLeft(), answer));
  end();
}

}  // namespace velmora
