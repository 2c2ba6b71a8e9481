/*
 * Paints a push button by hand on top of QAbstractButton, which supplies the mouse, key and click
 * handling. The constructor sets the title, font and size policy and routes clicked to the stored
 * action. Painting reads the pressed state and the palette each time and draws with the same font
 * that sizeHint measures.
 */
#include "Views/Controls/VelmoraPrimaryButton.h"

#include <QPainter>
#include <QPainterPath>

#include "Utilities/VelmoraLogger.h"
#include "Views/Style/VelmoraStyle.h"

namespace velmora {

namespace {

QFont calloutSemibold(QFont font) {
  font.setPointSizeF(12);
  font.setWeight(QFont::DemiBold);
  return font;
}

}  // namespace

VelmoraPrimaryButton::VelmoraPrimaryButton(QString title, std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent), action_(std::move(action)) {
  setText(title);
  setFont(calloutSemibold(font()));
  setAccessibleName(title);
  setToolTip(title);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setMinimumHeight(minimumHeight);
  connect(this, &QAbstractButton::clicked, this, [this] {
    VelmoraLogger::easyMode().info("[VelmoraPrimaryButton] tapped title=%s style=solid", text().toStdString());
    // Calling an empty std::function throws, so a button made without an action just logs the tap.
    if (action_) action_();
  });
}

// Lightness runs from 0 to 255: a window colour of 127 still counts as dark, 128 as light.
bool VelmoraPrimaryButton::isLightMode() const { return palette().color(QPalette::Window).lightness() > 127; }

QSize VelmoraPrimaryButton::sizeHint() const {
  const QFontMetrics metrics(font());
  // With a font height of 18 the padded height is 32, so the minimum of 34 wins.
  return {metrics.horizontalAdvance(text()) + 32, std::max(minimumHeight, metrics.height() + 14)};
}

QSize VelmoraPrimaryButton::minimumSizeHint() const { return {0, minimumHeight}; }

void VelmoraPrimaryButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setOpacity(isDown() ? pressedOpacity : 1.0);
  const bool light = isLightMode();
  QPainterPath plate;
  plate.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
  painter.fillPath(plate, light ? Qt::black : Qt::white);
  painter.setPen(light ? Qt::white : Qt::black);
  painter.setFont(font());
  painter.drawText(rect(), Qt::AlignCenter, text());
  // Restored so that the focus ring keeps its full strength while the button is held down.
  painter.setOpacity(1.0);
  if (VelmoraFocusRing::shows(this)) VelmoraFocusRing::paint(painter, QRectF(rect()), cornerRadius, palette());
}

void VelmoraPrimaryButton::showEvent(QShowEvent* event) {
  QAbstractButton::showEvent(event);
  if (appeared_) return;
  appeared_ = true;
  VelmoraLogger::easyMode().info("[VelmoraPrimaryButton] appeared title=%s style=solid minHeight=34 cornerRadius=8",
                                 text().toStdString());
}

}  // namespace velmora
