/*
 * Wraps a TutorialVideoContentView, with floating controls and the full-screen toggle on, in a
 * black view that names the asset for accessibility and logs when it appears.
 */
#include "Views/Tutorial/TutorialVideoLargePreviewView.h"

#include <QPainter>
#include <QShowEvent>
#include <QVBoxLayout>

#include "Utilities/VelmoraLogger.h"
#include "Views/Style/VelmoraAccessibility.h"
#include "Views/Tutorial/TutorialVideoContentView.h"

namespace velmora {

TutorialVideoLargePreviewView::TutorialVideoLargePreviewView(TutorialVideoAsset asset, QWidget* parent,
                                                             DispatchQueue* queue)
    : QWidget(parent), asset_(std::move(asset)) {
  // Reads asset_ here and below because the parameter was moved from in the initialiser list.
  VelmoraAccessibility::set(this, "tutorial-video-large-preview",
                            QString::fromStdString("Large tutorial video preview for " + asset_.title));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  content_ = new TutorialVideoContentView(asset_, TutorialVideoControlsStyle::floating, true, this, queue);
  layout->addWidget(content_);
}

void TutorialVideoLargePreviewView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A show sent by the window system, such as un-minimising, is not a new appearance and is left
  // out of the log.
  if (event->spontaneous()) return;
  VelmoraLogger::easyMode().info("[TutorialVideoLargePreview] content appeared title=%{public}s asset=%{public}s",
                                 asset_.title, asset_.diagnosticName());
}

void TutorialVideoLargePreviewView::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), Qt::black); }

}  // namespace velmora
