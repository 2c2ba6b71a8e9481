/*
 * Stands in for tutorial media that cannot be shown: the constructor fills the widget with one
 * placeholder built from a symbol, a fixed heading and the media's own description, and the paint
 * handler lays a faint wash behind it.
 */
#include "Views/Tutorial/InteractiveTutorialMediaMissingView.h"

#include <QPainter>
#include <QVBoxLayout>

#include "Views/Style/VelmoraTextStyle.h"
#include "Views/Tutorial/TutorialPlaceholder.h"

namespace velmora {

InteractiveTutorialMediaMissingView::InteractiveTutorialMediaMissingView(const InteractiveTutorialMedia& media,
                                                                         QWidget* parent)
    : QWidget(parent) {
  setObjectName("interactive-tutorial-media-missing");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(TutorialPlaceholder::make(
      this, "photo.on.rectangle.angled", textStyleMetrics(VelmoraTextStyle::title2).pixelSize + 6,
      {"Tutorial media missing", textStyleFont(VelmoraTextStyle::caption, QFont::DemiBold)},
      {QString::fromStdString(media.mediaDescription()), textStyleFont(VelmoraTextStyle::caption2)},
      palette().color(QPalette::WindowText), palette().color(QPalette::PlaceholderText)));
}

void InteractiveTutorialMediaMissingView::paintEvent(QPaintEvent*) {
  // The alpha comes to 15 of 255, as 0.06 * 255 = 15.3 is cut to an integer. A parent paints
  // before its children, so the wash stays behind the placeholder.
  QPainter(this).fillRect(rect(), QColor(255, 255, 255, int(0.06 * 255)));
}

}  // namespace velmora
