/*
 * Tells a callback which window holds the target widget, where the widget lies in it and how the
 * display is turned. Filters on the target and its ancestors, and a queued call from update, lead
 * to reportWindowIfNeeded, which calls out only when something differs from the last report.
 * Frames are measured with y growing upwards from the window's bottom edge. The binder is a child
 * object of its target and is destroyed with it.
 */
#include "Views/Easy/EasyWindowBinder.h"

#include <QEvent>
#include <QWidget>

#include "Bluetooth/InputSurfaceDiagnostics.h"
#include "Input/EasyPointerInputGeometry.h"
#include "Platform/Desktop/QtInputEventFilter.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

EasyWindowBinder::EasyWindowBinder(QWidget* target) : QObject(target), target_(target) { watchAncestors(); }

EasyWindowBinder::~EasyWindowBinder() {
  for (auto& object : watched_)
    if (object) object->removeEventFilter(this);
}

QWindow* EasyWindowBinder::hostWindow(const QWidget* widget) {
  if (!widget) return nullptr;
  const QWidget* top = widget->window();
  // A target that is itself the top-level widget counts as having no host. windowHandle() is also
  // null until the native window is made, so a later Show or WinIdChange has to bring the report.
  if (!top || top == widget) return nullptr;
  return top->windowHandle();
}

QRectF EasyWindowBinder::frameInWindow(const QWidget* widget) {
  const QWidget* top = widget ? widget->window() : nullptr;
  if (!top || top == widget) return {};
  const QPoint topLeft = widget->mapTo(top, QPoint(0, 0));
  // Turns Qt's downward y into one from the bottom edge. A widget 300 high placed 100 below the
  // top of an 800 high window gets y = 800 - (100 + 300) = 400.
  const double y = top->height() - (topLeft.y() + widget->height());
  return QRectF(topLeft.x(), y, widget->width(), widget->height());
}

// The frame in window coordinates moves with any ancestor and with the
// window's height, so every ancestor up to the window is watched.
void EasyWindowBinder::watchAncestors() {
  // After a reparent the former ancestors no longer affect the frame, so their filters come off
  // before the new chain is walked.
  for (auto& object : watched_)
    if (object) object->removeEventFilter(this);
  watched_.clear();
  // The target itself comes first, so its own moves, resizes and changes of parent are seen too.
  for (QWidget* w = target_; w; w = w->parentWidget()) {
    w->installEventFilter(this);
    watched_.emplace_back(w);
  }
}

bool EasyWindowBinder::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::ParentChange:
      // The ancestors above the moved widget are different now, so the chain is rebuilt before the
      // frame is reported.
      watchAncestors();
      reportWindowIfNeeded();
      break;
    case QEvent::Resize:
    case QEvent::Move:
    case QEvent::Show:
    // The native window can come or change without any change of geometry, which is why
    // WinIdChange is listed.
    case QEvent::WinIdChange: reportWindowIfNeeded(); break;
    default: break;
  }
  return QObject::eventFilter(watched, event);
}

void EasyWindowBinder::update(QSizeF phoneScreenSize, int displayRotationDegrees, Callback onSurfaceChange) {
  phoneScreenSize_ = phoneScreenSize;
  displayRotationDegrees_ = displayRotationDegrees;
  onSurfaceChange_ = std::move(onSurfaceChange);
  // Queued, so the callback runs from the event loop and not inside update. Qt drops the call if
  // the binder is destroyed first.
  QMetaObject::invokeMethod(this, &EasyWindowBinder::reportWindowIfNeeded, Qt::QueuedConnection);
}

void EasyWindowBinder::reportWindowIfNeeded() {
  if (!target_) return;
  QWindow* window = hostWindow(target_);
  const QRectF frame = window ? frameInWindow(target_) : QRectF(0, 0, 0, 0);
  // Normalised before the comparison, so the callback gets the same value that was compared.
  const int rotation = EasyPointerInputGeometry::normalizedRotation(displayRotationDegrees_);
  // hadWindow_ keeps "there was no window" apart from a lastWindow_ that has since become null:
  // the latter counts as a change even if there is no window now.
  const bool sameWindow = hadWindow_ ? (lastWindow_ && lastWindow_ == window) : !window;
  // An empty frame is a real value when there is no window, so a separate flag says whether a
  // frame has been stored at all.
  const bool sameFrame = !lastFrameNull_ && lastFrameInWindow_ == frame;
  // No stored rotation means nothing has been reported yet, so the first pass always goes through.
  const bool rotationChanged = !lastDisplayRotationDegrees_ || *lastDisplayRotationDegrees_ != rotation;
  const Logger& log = VelmoraLogger::easyMode();
  const long long windowNumber = window ? QtInputEventFilter::windowNumber(window) : -1;
  if (lastDisplayRotationDegrees_ && sameWindow && sameFrame && !rotationChanged) {
    log.debug("[EasyGeometry] binder skipped branch=unchanged window=%ld frame=%{public}s rotation=%ld", windowNumber,
              InputSurfaceDiagnostics::rectString(frame), rotation);
    return;
  }
  // Stored before the callback, so a callback that sets off another event with the same geometry
  // ends in the unchanged branch.
  lastWindow_ = window;
  hadWindow_ = window != nullptr;
  lastFrameInWindow_ = frame;
  lastFrameNull_ = false;
  lastDisplayRotationDegrees_ = rotation;
  const QSizeF bounds = target_->size();
  if (window) {
    const QWidget* top = target_->window();
    const QSizeF content = top->size();
    // A Qt window's content is its top-level widget: no title bar, no safe area.
    const double rightGap = content.width() > 0 ? content.width() - frame.right() : -1;
    const double bottomGap = content.height() > 0 ? content.height() - (frame.y() + frame.height()) : -1;
    log.info(
        "[EasyGeometry] binder window branch=report windowChanged=%{bool}d frameChanged=%{bool}d "
        "rotationChanged=%{bool}d rotation=%ld frameX=%f frameY=%f frameWidth=%f frameHeight=%f boundsWidth=%f "
        "boundsHeight=%f contentWidth=%f contentHeight=%f contentBoundsWidth=%f contentBoundsHeight=%f layoutRectX=%f "
        "layoutRectY=%f layoutRectWidth=%f layoutRectHeight=%f safeLeft=%f safeRight=%f safeTop=%f safeBottom=%f "
        "surfaceLeftGap=%f surfaceRightGap=%f surfaceBottomGap=%f phoneWidth=%f phoneHeight=%f",
        !sameWindow, !sameFrame, rotationChanged, rotation, frame.x(), frame.y(), frame.width(), frame.height(),
        bounds.width(), bounds.height(), content.width(), content.height(), content.width(), content.height(), 0.0, 0.0,
        content.width(), content.height(), 0.0, 0.0, 0.0, 0.0, frame.x(), rightGap, bottomGap, phoneScreenSize_.width(),
        phoneScreenSize_.height());
  } else {
    log.info("[EasyGeometry] binder skipped branch=no-window windowChanged=%{bool}d frameChanged=%{bool}d "
             "rotationChanged=%{bool}d rotation=%ld boundsWidth=%f boundsHeight=%f",
             !sameWindow, !sameFrame, rotationChanged, rotation, bounds.width(), bounds.height());
  }
  // Also called when there is no window, with a null pointer and an empty frame, so the receiver
  // must handle null.
  if (onSurfaceChange_) onSurfaceChange_(window, frame, rotation);
}

}  // namespace velmora
