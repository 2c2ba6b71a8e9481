#include "Views/Tutorial/InteractiveTutorialMediaMissingView.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "Views/Style/VelmoraAccessibility.h"
#include "Views/Style/VelmoraSymbols.h"
#include "Views/Style/VelmoraTextStyle.h"

namespace velmora {

InteractiveTutorialMediaMissingView::InteractiveTutorialMediaMissingView(const InteractiveTutorialMedia& media,
                                                                         QWidget* parent)
    : QWidget(parent) {
  setObjectName("interactive-tutorial-media-missing");
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(8);
  layout->addStretch(1);
  const QColor text = palette().color(QPalette::WindowText);
  auto* symbol = new QLabel(this);
  symbol->setPixmap(VelmoraSymbols::pixmap("photo.on.rectangle.angled",
                                           textStyleMetrics(VelmoraTextStyle::title2).pixelSize + 6, text,
                                           devicePixelRatioF()));
  VelmoraAccessibility::hide(symbol);
  auto* title = new QLabel("Tutorial media missing", this);
  title->setFont(textStyleFont(VelmoraTextStyle::caption, QFont::DemiBold));
  auto* description = new QLabel(QString::fromStdString(media.mediaDescription()), this);
  description->setFont(textStyleFont(VelmoraTextStyle::caption2));
  QPalette secondary = description->palette();
  secondary.setColor(QPalette::WindowText, palette().color(QPalette::PlaceholderText));
  description->setPalette(secondary);
  for (QLabel* label : {symbol, title, description}) {
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
  }
  title->setAccessibleName(title->text());
  description->setAccessibleName(description->text());
  layout->addStretch(1);
}

void InteractiveTutorialMediaMissingView::paintEvent(QPaintEvent*) {
  QPainter(this).fillRect(rect(), QColor(255, 255, 255, int(0.06 * 255)));
}

}  // namespace velmora
