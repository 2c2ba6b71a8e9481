/*
 * Picks the widget that shows a tutorial step's media: a video player, an image view or a
 * placeholder. The choice is made once in the constructor, and the content then fills this view
 * through a layout without margins. Whether the file was absent is remembered in missing_, so that
 * it can be reported when the view is shown.
 */
#include "Views/Tutorial/InteractiveTutorialMediaAttachmentView.h"

#include <QShowEvent>
#include <QVBoxLayout>

#include "Utilities/VelmoraLogger.h"
#include "Views/Style/VelmoraAccessibility.h"
#include "Views/Tutorial/InteractiveTutorialImageAttachmentView.h"
#include "Views/Tutorial/InteractiveTutorialMediaMissingView.h"
#include "Views/Tutorial/TutorialVideoContentView.h"

namespace velmora {

InteractiveTutorialMediaAttachmentView::InteractiveTutorialMediaAttachmentView(InteractiveTutorialMedia media,
                                                                               QWidget* parent, DispatchQueue* queue)
    : QWidget(parent), media_(std::move(media)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  const auto url = media_.bundleURL();
  if (!url) {
    missing_ = true;
    content_ = new InteractiveTutorialMediaMissingView(media_, this);
  } else if (media_.kind == InteractiveTutorialMediaKind::loopingVideo) {
    // A video whose file exists may still yield no asset; it then gets the same placeholder, but
    // missing_ is not set.
    if (auto asset = media_.tutorialVideoAsset())
      content_ = new TutorialVideoContentView(*asset, TutorialVideoControlsStyle::none, false, this, queue);
    else content_ = new InteractiveTutorialMediaMissingView(media_, this);
  } else {
    content_ = new InteractiveTutorialImageAttachmentView(
        QString::fromStdString(url->string()), media_.kind == InteractiveTutorialMediaKind::animatedImage, this);
  }
  // Set after the branches so that each kind of content, placeholders included, carries the
  // media's label.
  content_->setAccessibleName(QString::fromStdString(media_.accessibilityLabel));
  layout->addWidget(content_);
}

void InteractiveTutorialMediaAttachmentView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Window-system shows, such as restoring a minimised window, are skipped so they do not repeat
  // the log entries.
  if (event->spontaneous()) return;
  const auto& log = VelmoraLogger::easyMode();
  if (missing_)
    log.error("[InteractiveTutorialMedia] missing bundle resource media=%{public}s", media_.mediaDescription());
  log.info("[InteractiveTutorialMedia] displayed media=%{public}s", media_.mediaDescription());
}

}  // namespace velmora
