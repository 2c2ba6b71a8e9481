/*
 * Tells a callback when the window that hosts a widget changes. The event filter and update() both
 * end in report(), which compares the present window with the remembered one and calls back only
 * if they differ.
 */
#include "Views/Easy/EasyConnectionTutorialHostWindowReader.h"

#include <QEvent>
#include <QWidget>

#include "Platform/Desktop/QtInputEventFilter.h"
#include "Utilities/VelmoraLogger.h"
#include "Views/Easy/EasyWindowBinder.h"

namespace velmora {

// The reader is a child of the widget it watches and is deleted with it.
EasyConnectionTutorialHostWindowReader::EasyConnectionTutorialHostWindowReader(QWidget* target, Callback onWindowChange)
    : QObject(target), target_(target), onWindowChange_(std::move(onWindowChange)) {
  target->installEventFilter(this);
}

// A widget reaches a window by being reparented or when its window gets
// its native handle at the first show.
bool EasyConnectionTutorialHostWindowReader::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::ParentChange || event->type() == QEvent::Show) report("viewDidMoveToWindow");
  return QObject::eventFilter(watched, event);
}

void EasyConnectionTutorialHostWindowReader::update(Callback onWindowChange) {
  onWindowChange_ = std::move(onWindowChange);
  // Queued, so the new callback runs from the event loop and not inside the caller; a reader
  // destroyed before then drops the call.
  QMetaObject::invokeMethod(
      this, [this] { report("updateWidget"); }, Qt::QueuedConnection);
}

void EasyConnectionTutorialHostWindowReader::report(const std::string& reason) {
  if (!target_) return;
  QWindow* window = EasyWindowBinder::hostWindow(target_);
  // Having no window twice in a row counts as the same, but losing a known window is a change and
  // reports null.
  const bool same = hadWindow_ ? (lastWindow_ && lastWindow_ == window) : !window;
  const long long number = window ? QtInputEventFilter::windowNumber(window) : -1;
  if (same) {
    VelmoraLogger::easyMode().debug(
        "[EasyConnectionTutorialHostWindowReader] report skipped reason=%{public}s branch=same-window windowNumber=%ld",
        reason, number);
    return;
  }
  // Remembered before the callback runs, so a report() triggered from inside it already compares
  // with the new window.
  lastWindow_ = window;
  hadWindow_ = window != nullptr;
  VelmoraLogger::easyMode().info(
      "[EasyConnectionTutorialHostWindowReader] window changed reason=%{public}s windowNumber=%ld", reason, number);
  if (onWindowChange_) onWindowChange_(window, reason);
}

}  // namespace velmora
