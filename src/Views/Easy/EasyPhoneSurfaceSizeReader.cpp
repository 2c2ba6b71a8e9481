/*
 * Watches a widget through an event filter and passes its size to a callback from a queued call.
 * Resize and parent-change events, as well as update, lead to reportSizeIfNeeded, which stores the
 * newest size and queues deliver if none is waiting.
 */
#include "Views/Easy/EasyPhoneSurfaceSizeReader.h"

#include <QEvent>
#include <QWidget>

#include "Utilities/VelmoraLogger.h"

namespace velmora {

EasyPhoneSurfaceSizeReader::EasyPhoneSurfaceSizeReader(QWidget* target, Callback onSizeChange)
    : EasyPhoneSurfaceSizeReader(target, std::move(onSizeChange), true) {}

EasyPhoneSurfaceSizeReader::EasyPhoneSurfaceSizeReader(QWidget* target, Callback onSizeChange, bool logs)
    : QObject(target), target_(target), onSizeChange_(std::move(onSizeChange)), logs_(logs) {
  target->installEventFilter(this);
}

bool EasyPhoneSurfaceSizeReader::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::ParentChange) reportSizeIfNeeded("viewDidMoveToWindow");
  else if (event->type() == QEvent::Resize) reportSizeIfNeeded("layout");
  return QObject::eventFilter(watched, event);
}

// A size that was already delivered is not repeated for the new callback; a delivery still waiting
// goes to the new one.
void EasyPhoneSurfaceSizeReader::update(Callback onSizeChange) {
  onSizeChange_ = std::move(onSizeChange);
  QMetaObject::invokeMethod(
      this, [this] { reportSizeIfNeeded("updateWidget"); }, Qt::QueuedConnection);
}

void EasyPhoneSurfaceSizeReader::reportSizeIfNeeded(const std::string& reason) {
  if (!target_) return;
  const QSizeF size = target_->size();
  // lastSize_ starts at 0 x 0, so a widget that has no size yet reports nothing.
  if (size.width() == lastSize_.width() && size.height() == lastSize_.height()) return;
  lastSize_ = size;
  pendingSize_ = size;
  if (logs_)
    VelmoraLogger::easyMode().info("[EasyGeometry] size reader reason=%{public}s boundsWidth=%f boundsHeight=%f",
                                   reason, size.width(), size.height());
  // The waiting call will pick up the newer pendingSize_: 300 x 600 followed by 320 x 640 in one
  // turn yields a single call with 320 x 640.
  if (isReportScheduled_) return;
  isReportScheduled_ = true;
  // Queued on this object: a reader deleted before the turn drops the size.
  QMetaObject::invokeMethod(this, &EasyPhoneSurfaceSizeReader::deliver, Qt::QueuedConnection);
}

void EasyPhoneSurfaceSizeReader::deliver() {
  // Size and flag are cleared before the callback runs, so a resize caused by the callback can
  // queue a new delivery.
  const auto size = std::exchange(pendingSize_, std::nullopt);
  isReportScheduled_ = false;
  if (size && onSizeChange_) onSizeChange_(*size);
}

}  // namespace velmora
