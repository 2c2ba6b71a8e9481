/*
 * Draws a push button as a rounded plate with centred text, picking its colours from the palette
 * at each paint. The button passes its state to the style's paint(), then adds the focus ring.
 * Painting and hit testing share plate(), so the clickable area is the drawn one.
 */
#include "Views/Home/QVMHomeActionButtonStyle.h"

#include <QPainter>
#include <QPainterPath>

#include "Views/Home/QVMUI.h"
#include "Views/Style/VelmoraStyle.h"
#include "Views/Style/VelmoraTextStyle.h"

namespace velmora {

namespace {

QPainterPath plate(const QRect& rect) {
  QPainterPath path;
  path.addRoundedRect(QRectF(rect), QVMHomeActionButtonStyle::cornerRadius, QVMHomeActionButtonStyle::cornerRadius);
  return path;
}

}  // namespace

void QVMHomeActionButtonStyle::paint(QPainter& painter, const QRect& rect, const QString& text, const QFont& font,
                                     bool isPressed) const {
  // Saving and restoring keeps the pressed opacity from dimming the focus ring that paintEvent()
  // draws next.
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setOpacity(isPressed ? pressedOpacity : 1.0);
  painter.fillPath(plate(rect), backgroundColor());
  painter.setPen(labelColor());
  painter.setFont(font);
  painter.drawText(rect, Qt::AlignCenter | Qt::TextSingleLine, text);
  painter.restore();
}

QVMHomeActionButton::QVMHomeActionButton(const QString& title, std::optional<int> minimumWidth, QWidget* parent)
    : QAbstractButton(parent), minimumWidth_(minimumWidth) {
  setText(title);
  setFont(textStyleFont(VelmoraTextStyle::callout, QFont::DemiBold, font()));
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  // With Minimum, the layout treats sizeHint() as the least width, so a title longer than the
  // minimum still fits. With Expanding, the button fills its row and can shrink to
  // minimumSizeHint(), the title plus 24.
  setSizePolicy(minimumWidth ? QSizePolicy::Minimum : QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// The title with 12 points on each side, at least the minimum width and 34 points high.
QSize QVMHomeActionButton::sizeHint() const {
  const int textWidth = QFontMetrics(font()).horizontalAdvance(text());
  return {std::max(textWidth, minimumWidth_.value_or(0)) + 24, 34};
}

QSize QVMHomeActionButton::minimumSizeHint() const {
  return {minimumWidth_ ? *minimumWidth_ + 24 : QFontMetrics(font()).horizontalAdvance(text()) + 24, 34};
}

void QVMHomeActionButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QVMHomeActionButtonStyle{QVMUI::isLight(palette())}.paint(painter, rect(), text(), font(), isDown());
  if (VelmoraFocusRing::shows(this))
    VelmoraFocusRing::paint(painter, QRectF(rect()), QVMHomeActionButtonStyle::cornerRadius, palette());
}

// The corners outside the curve take no clicks: (0, 0) is about 11.3 from the corner's centre (8,
// 8), beyond the radius of 8.
bool QVMHomeActionButton::hitButton(const QPoint& pos) const { return plate(rect()).contains(pos); }

}  // namespace velmora
