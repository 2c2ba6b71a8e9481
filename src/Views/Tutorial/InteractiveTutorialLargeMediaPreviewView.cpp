#include "Views/Tutorial/InteractiveTutorialLargeMediaPreviewView.h"

#include <QLabel>
#include <QPainter>
#include <QShowEvent>
#include <QVBoxLayout>

#include "Utilities/VelmoraLogger.h"
#include "Views/Style/VelmoraAccessibility.h"
#include "Views/Style/VelmoraSymbols.h"
#include "Views/Style/VelmoraTextStyle.h"
#include "Views/Tutorial/InteractiveTutorialImageAttachmentView.h"
#include "Views/Tutorial/InteractiveTutorialMediaMissingView.h"

namespace velmora {

namespace {

QWidget* missingFile(const InteractiveTutorialMedia& media, QWidget* parent) {
  auto* stack = new QWidget(parent);
  stack->setObjectName("interactive-tutorial-large-media-missing");
  auto* layout = new QVBoxLayout(stack);
  layout->setSpacing(8);
  layout->addStretch(1);
  auto* symbol = new QLabel(stack);
  symbol->setPixmap(VelmoraSymbols::pixmap("video.slash", textStyleMetrics(VelmoraTextStyle::largeTitle).pixelSize + 8,
                                           Qt::white, stack->devicePixelRatioF()));
  VelmoraAccessibility::hide(symbol);
  auto* title = new QLabel("Tutorial media missing", stack);
  title->setFont(textStyleFont(VelmoraTextStyle::headline));
  title->setStyleSheet("color: white;");
  auto* description = new QLabel(QString::fromStdString(media.mediaDescription()), stack);
  description->setFont(textStyleFont(VelmoraTextStyle::caption));
  description->setStyleSheet("color: rgba(255, 255, 255, 150);");
  for (QLabel* label : {symbol, title, description}) {
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
  }
  title->setAccessibleName(title->text());
  description->setAccessibleName(description->text());
  layout->addStretch(1);
  return stack;
}

}  // namespace

InteractiveTutorialLargeMediaPreviewView::InteractiveTutorialLargeMediaPreviewView(InteractiveTutorialMedia media,
                                                                                   std::string title, QWidget* parent)
    : QWidget(parent), media_(std::move(media)), title_(std::move(title)) {
  VelmoraAccessibility::set(this, "interactive-tutorial-large-media-preview",
                            QString::fromStdString("Large tutorial media preview for " + title_));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  const auto url = media_.bundleURL();
  if (!url)
    content_ = missingFile(media_, this);
  else if (media_.kind == InteractiveTutorialMediaKind::loopingVideo)
    content_ = new InteractiveTutorialMediaMissingView(media_, this);
  else
    content_ = new InteractiveTutorialImageAttachmentView(QString::fromStdString(url->string()),
                                                          media_.kind == InteractiveTutorialMediaKind::animatedImage,
                                                          this);
  layout->addWidget(content_);
}

void InteractiveTutorialLargeMediaPreviewView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (event->spontaneous()) return;
  VelmoraLogger::easyMode().info(
      "[InteractiveTutorialLargeMediaPreview] content appeared title=%{public}s media=%{public}s", title_,
      media_.mediaDescription());
}

void InteractiveTutorialLargeMediaPreviewView::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), Qt::black); }

}  // namespace velmora
