/*
 * Opens one asset at a time in a floating preview panel and drops the panel when it closes. A call
 * to show checks the file, makes a panel if none is open, resolves the size for the active screen
 * and presents a new view. The panel's callback leads back to windowClosing, which clears panel_
 * so that the next show starts afresh. That callback holds a bare this, so the destructor deletes
 * a panel that is still open.
 */
#include "Views/Tutorial/TutorialVideoLargePreviewController.h"

#include "Utilities/VelmoraLogger.h"
#include "Views/Tutorial/TutorialPreviewPanel.h"
#include "Views/Tutorial/TutorialVideoLargePreviewView.h"

namespace velmora {

TutorialVideoLargePreviewController::TutorialVideoLargePreviewController(DispatchQueue* queue) : queue_(queue) {}

TutorialVideoLargePreviewController::~TutorialVideoLargePreviewController() { delete panel_; }

QSizeF TutorialVideoLargePreviewController::resolvedContentSize(const TutorialVideoAsset& asset,
                                                                const QRectF& screenFrame) const {
  const auto& log = VelmoraLogger::easyMode();
  const auto resolved = TutorialPreviewPanel::contentSize(asset.aspectRatio, screenFrame);
  switch (resolved.branch) {
    case TutorialPreviewPanel::SizeBranch::noScreen:
      log.info("[TutorialVideoLargePreview] size resolved branch=no-screen asset=%{public}s", asset.diagnosticName());
      break;
    // contentSize picks this branch only for a ratio that is set and above zero, so the
    // dereference holds.
    case TutorialPreviewPanel::SizeBranch::aspect:
      log.info("[TutorialVideoLargePreview] size resolved branch=aspect asset=%{public}s aspectRatio=%f width=%f "
               "height=%f maxWidth=%f maxHeight=%f",
               asset.diagnosticName(), *asset.aspectRatio, resolved.size.width(), resolved.size.height(),
               resolved.maxWidth, resolved.maxHeight);
      break;
    case TutorialPreviewPanel::SizeBranch::noAspect:
      log.info("[TutorialVideoLargePreview] size resolved branch=no-aspect asset=%{public}s width=%f height=%f",
               asset.diagnosticName(), resolved.size.width(), resolved.size.height());
      break;
  }
  return resolved.size;
}

void TutorialVideoLargePreviewController::show(const TutorialVideoAsset& asset, const std::string& source) {
  const auto& log = VelmoraLogger::easyMode();
  // A missing file ends the call before panel_ is touched, so an open preview keeps its current
  // content.
  if (!asset.bundleURL()) {
    log.error("[TutorialVideoLargePreview] show skipped source=%{public}s reason=missing-resource asset=%{public}s",
              source, asset.diagnosticName());
    return;
  }
  if (!panel_) panel_ = new TutorialPreviewPanel([this] { windowClosing(); });
  const QRectF screenFrame = TutorialPreviewPanel::activeScreenFrame();
  const QSizeF size = resolvedContentSize(asset, screenFrame);
  // Made without a parent; adding it to the panel's layout in present passes ownership to the
  // panel.
  panel_->present(QString::fromStdString(asset.title), size, new TutorialVideoLargePreviewView(asset, nullptr, queue_),
                  screenFrame);
  log.info("[TutorialVideoLargePreview] shown source=%{public}s title=%{public}s asset=%{public}s width=%f height=%f "
           "aspectRatio=%f",
           source, asset.title, asset.diagnosticName(), size.width(), size.height(), asset.aspectRatio.value_or(0));
}

void TutorialVideoLargePreviewController::windowClosing() {
  VelmoraLogger::easyMode().info("[TutorialVideoLargePreview] closed");
  // Dropped after the close has finished: the panel is in its own handler.
  if (panel_) panel_->deleteLater();
  // Cleared at once although deletion is deferred; otherwise a show before the event loop runs
  // would reuse a panel about to be destroyed.
  panel_ = nullptr;
}

}  // namespace velmora
