/*
 * Paints a capsule with a dot and a short step text for the current slide. setSlide() renews the
 * accessible name, the layout's size request and the picture together, so they stay in step.
 * sizeHint() and paintEvent() measure the same text in the same font, which makes the hint fit
 * what is painted.
 */
#include "Views/Setup/VelmoraSetupTutorialDebugBadge.h"

#include <QCoreApplication>
#include <QPainter>
#include <QPainterPath>
#include <QShowEvent>

#include "Utilities/VelmoraLogger.h"
#include "Views/Setup/VelmoraSetupTutorialPalette.h"
#include "Views/Style/VelmoraTextStyle.h"

namespace velmora {

namespace {
// Taken from the slide list, so the total in the text follows when that list changes.
constexpr int total = int(allSetupTutorialSlides.size());
constexpr double dot = 8, gap = 6, horizontalInset = 9, verticalInset = 6;
}  // namespace

VelmoraSetupTutorialDebugBadge::VelmoraSetupTutorialDebugBadge(VelmoraSetupTutorialSlide slide, QWidget* parent)
    : QWidget(parent), slide_(slide) {
  setObjectName("setup-tutorial-slide-indicator");
  setSlide(slide);
}

void VelmoraSetupTutorialDebugBadge::setSlide(VelmoraSetupTutorialSlide slide) {
  slide_ = slide;
  setAccessibleName(
      QCoreApplication::translate("VelmoraSetupTutorialDebugBadge", "Setup tutorial diagnostic indicator step %1")
          .arg(rawValue(slide) + 1));
  // A new step can change the text's width, so the layout has to ask for the size hint again;
  // update() alone would only repaint.
  updateGeometry();
  update();
}

QString VelmoraSetupTutorialDebugBadge::text() const {
  return QCoreApplication::translate("VelmoraSetupTutorialDebugBadge", "TUT %1/%2")
      .arg(rawValue(slide_) + 1)
      .arg(total);
}

QFont VelmoraSetupTutorialDebugBadge::textFont() const {
  QFont f = textStyleFont(VelmoraTextStyle::caption2, QFont::DemiBold, font());
  // The hint steers Qt to another fixed-width font where the named family is not found.
  f.setStyleHint(QFont::Monospace);
  f.setFamily("monospace");
  return f;
}

QSize VelmoraSetupTutorialDebugBadge::sizeHint() const {
  const QFontMetricsF metrics(textFont());
  // With a text 50 wide and 14 high this gives 18 + 8 + 6 + 50 = 82 by 12 + 14 = 26.
  return QSizeF(horizontalInset * 2 + dot + gap + metrics.horizontalAdvance(text()),
                verticalInset * 2 + std::max(dot, metrics.height()))
      .toSize();
}

void VelmoraSetupTutorialDebugBadge::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!event->spontaneous())
    VelmoraLogger::easyMode().info("[SetupTutorial] debug badge visible slide=%{public}s", toString(slide_));
}

void VelmoraSetupTutorialDebugBadge::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath capsule;
  capsule.addRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
  p.fillPath(capsule, QColor(255, 255, 255, int(0.07 * 255)));
  const QFont font = textFont();
  const double textWidth = QFontMetricsF(font).horizontalAdvance(text());
  // Dot, gap and text are centred as one group: at a width of 82 with a text of 50, (82 - 64) / 2
  // = 9, which is the horizontal inset again.
  const double left = (width() - (dot + gap + textWidth)) / 2;
  p.setPen(Qt::NoPen);
  p.setBrush(VelmoraSetupTutorialPalette::green());
  p.drawEllipse(QRectF(left, (height() - dot) / 2, dot, dot));
  p.setFont(font);
  p.setPen(VelmoraSetupTutorialPalette::secondaryText());
  // The extra pixel leaves the text some slack for rounding at its right edge.
  p.drawText(QRectF(left + dot + gap, 0, textWidth + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
}

}  // namespace velmora
