/*
 * Opens tutorial media in a floating panel that is created on first use and kept in a guarded
 * pointer. show() first turns down media it cannot present, then finds the screen frame, derives
 * the content size from it and hands the panel a fresh view. The panel gets windowClosing() as its
 * callback, which drops the pointer so that the next show() builds a new panel.
 */
#include "Views/Tutorial/InteractiveTutorialLargeMediaPreviewController.h"

#include "Utilities/VelmoraLogger.h"
#include "Views/Tutorial/InteractiveTutorialLargeMediaPreviewView.h"
#include "Views/Tutorial/TutorialPreviewPanel.h"

namespace velmora {

InteractiveTutorialLargeMediaPreviewController::InteractiveTutorialLargeMediaPreviewController() = default;

// The panel has no QObject parent here, so it is deleted by hand; deleting a null pointer is
// harmless when none is open.
InteractiveTutorialLargeMediaPreviewController::~InteractiveTutorialLargeMediaPreviewController() { delete panel_; }

// The size comes entirely from TutorialPreviewPanel::contentSize; the switch only logs which rule
// produced it.
QSizeF InteractiveTutorialLargeMediaPreviewController::resolvedContentSize(const InteractiveTutorialMedia& media,
                                                                           const QRectF& screenFrame) const {
  const auto& log = VelmoraLogger::easyMode();
  const auto resolved = TutorialPreviewPanel::contentSize(media.aspectRatio, screenFrame);
  switch (resolved.branch) {
    case TutorialPreviewPanel::SizeBranch::noScreen:
      log.info("[InteractiveTutorialLargeMediaPreview] size resolved branch=no-screen media=%{public}s",
               media.mediaDescription());
      break;
    case TutorialPreviewPanel::SizeBranch::aspect:
      // Dereferencing aspectRatio relies on contentSize choosing this branch only for media that
      // has a ratio.
      log.info("[InteractiveTutorialLargeMediaPreview] size resolved branch=aspect media=%{public}s aspectRatio=%f "
               "width=%f height=%f maxWidth=%f maxHeight=%f",
               media.mediaDescription(), *media.aspectRatio, resolved.size.width(), resolved.size.height(),
               resolved.maxWidth, resolved.maxHeight);
      break;
    case TutorialPreviewPanel::SizeBranch::noAspect:
      log.info("[InteractiveTutorialLargeMediaPreview] size resolved branch=no-aspect media=%{public}s width=%f "
               "height=%f",
               media.mediaDescription(), resolved.size.width(), resolved.size.height());
      break;
  }
  return resolved.size;
}

void InteractiveTutorialLargeMediaPreviewController::show(const InteractiveTutorialMedia& media,
                                                          const std::string& title, const std::string& source) {
  const auto& log = VelmoraLogger::easyMode();
  // Both refusals come before the panel is touched, so a rejected request leaves an open preview
  // as it was.
  if (media.kind == InteractiveTutorialMediaKind::loopingVideo) {
    log.error("[InteractiveTutorialLargeMediaPreview] show skipped source=%{public}s reason=unsupported-media "
              "media=%{public}s",
              source, media.mediaDescription());
    return;
  }
  if (!media.bundleURL()) {
    log.error("[InteractiveTutorialLargeMediaPreview] show skipped source=%{public}s reason=missing-resource "
              "media=%{public}s",
              source, media.mediaDescription());
    return;
  }
  // QPointer turns null if the panel is destroyed elsewhere, so this test also covers a panel that
  // vanished without windowClosing().
  if (!panel_) panel_ = new TutorialPreviewPanel([this] { windowClosing(); });
  const QRectF screenFrame = TutorialPreviewPanel::activeScreenFrame();
  const QSizeF size = resolvedContentSize(media, screenFrame);
  panel_->present(QString::fromStdString(title), size, new InteractiveTutorialLargeMediaPreviewView(media, title),
                  screenFrame);
  // An aspectRatio of 0 in this line means the media has none.
  log.info("[InteractiveTutorialLargeMediaPreview] shown source=%{public}s title=%{public}s media=%{public}s "
           "width=%f height=%f aspectRatio=%f",
           source, title, media.mediaDescription(), size.width(), size.height(), media.aspectRatio.value_or(0));
}

void InteractiveTutorialLargeMediaPreviewController::windowClosing() {
  VelmoraLogger::easyMode().info("[InteractiveTutorialLargeMediaPreview] closed");
  // This can be called from the panel's own code, so deletion waits for the event loop. Clearing
  // the pointer at once means a show() before then gets a new panel instead of the one about to
  // go.
  if (panel_) panel_->deleteLater();
  panel_ = nullptr;
}

}  // namespace velmora
