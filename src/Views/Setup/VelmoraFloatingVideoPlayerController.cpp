/*
 * Forgets the tracked panel and its link when the closing object is that very top-level window,
 * and ignores any other object, including null.
 */
#include "Views/Setup/VelmoraFloatingVideoPlayerController.h"

#include "Utilities/VelmoraLogger.h"

namespace velmora {

void VelmoraFloatingVideoPlayerController::windowClosing(QObject* closingWindow) {
  const auto& log = VelmoraLogger::video();
  auto* widget = qobject_cast<QWidget*>(closingWindow);
  if (!widget || !widget->isWindow() || !window || widget != window.data()) {
    log.info("[FloatingVideoPlayer] windowWillClose branch=untracked-window");
    return;
  }
  // Logged before the reset, while the link's id can still be read.
  log.info("[FloatingVideoPlayer] windowWillClose branch=release-window linkID=%{public}s",
           currentLink ? currentLink->id : std::string("none"));
  window = nullptr;
  currentLink.reset();
}

}  // namespace velmora
