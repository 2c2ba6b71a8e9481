/*
 * Fills the large preview with one content widget, chosen once in the constructor from the media's
 * file and kind. The content sits in a layout without margins, so it covers the whole view, while
 * this widget paints the black behind it. Nothing is chosen again later: other media needs a new
 * view.
 */
#include "Views/Tutorial/InteractiveTutorialLargeMediaPreviewView.h"

#include <QPainter>
#include <QShowEvent>
#include <QVBoxLayout>

#include "Utilities/VelmoraLogger.h"
#include "Views/Style/VelmoraAccessibility.h"
#include "Views/Style/VelmoraTextStyle.h"
#include "Views/Tutorial/InteractiveTutorialImageAttachmentView.h"
#include "Views/Tutorial/InteractiveTutorialMediaMissingView.h"
#include "Views/Tutorial/TutorialPlaceholder.h"

namespace velmora {

namespace {

// Stacks a symbol, a headline and the media's description. The symbol is sized from the largeTitle
// style plus 8, so 26 becomes 34 pixels, and follows that style if the table changes.
QWidget* missingFile(const InteractiveTutorialMedia& media, QWidget* parent) {
  auto* stack = TutorialPlaceholder::make(
      parent, "video.slash", textStyleMetrics(VelmoraTextStyle::largeTitle).pixelSize + 8,
      {"Tutorial media missing", textStyleFont(VelmoraTextStyle::headline)},
      {QString::fromStdString(media.mediaDescription()), textStyleFont(VelmoraTextStyle::caption)}, Qt::white,
      QColor(255, 255, 255, 150));
  stack->setObjectName("interactive-tutorial-large-media-missing");
  return stack;
}

}  // namespace

InteractiveTutorialLargeMediaPreviewView::InteractiveTutorialLargeMediaPreviewView(InteractiveTutorialMedia media,
                                                                                   std::string title, QWidget* parent)
    : QWidget(parent), media_(std::move(media)), title_(std::move(title)) {
  // Uses title_ because the title parameter has already been moved from.
  VelmoraAccessibility::set(this, "interactive-tutorial-large-media-preview",
                            QString::fromStdString("Large tutorial media preview for " + title_));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  const auto url = media_.bundleURL();
  // The file check comes first, so a video without a file gets this placeholder too, and the url
  // dereference below is reached only when there is one.
  if (!url) content_ = missingFile(media_, this);
  else if (media_.kind == InteractiveTutorialMediaKind::loopingVideo)
    content_ = new InteractiveTutorialMediaMissingView(media_, this);
  else
    content_ = new InteractiveTutorialImageAttachmentView(
        QString::fromStdString(url->string()), media_.kind == InteractiveTutorialMediaKind::animatedImage, this);
  layout->addWidget(content_);
}

void InteractiveTutorialLargeMediaPreviewView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Logs only shows made by the application, not those the window system sends, such as after
  // minimising.
  if (event->spontaneous()) return;
  VelmoraLogger::easyMode().info(
      "[InteractiveTutorialLargeMediaPreview] content appeared title=%{public}s media=%{public}s", title_,
      media_.mediaDescription());
}

// The black stays visible wherever the image's proportions leave bands. The temporary painter ends
// with the statement, before child widgets paint.
void InteractiveTutorialLargeMediaPreviewView::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), Qt::black); }

}  // namespace velmora
