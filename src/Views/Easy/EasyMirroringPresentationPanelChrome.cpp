/*
 * Draws a rounded, tinted panel whose strength is an animated opacity. setPanelVisible() records
 * the new target and starts the fade, each animation step stores its value and asks for a repaint,
 * and paintEvent() draws fill and border at that strength. The widget's own visibility is left
 * alone: at opacity 0 it simply paints nothing.
 */
#include "Views/Easy/EasyMirroringPresentationPanelChrome.h"

#include <QPainter>
#include <QPainterPath>

#include "Utilities/VelmoraLogger.h"

namespace velmora {

EasyMirroringPresentationPanelChrome::EasyMirroringPresentationPanelChrome(bool visible, QWidget* parent)
    : QWidget(parent), visible_(visible), opacity_(visible ? 1 : 0) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  fade_.setDuration(fadeMilliseconds);
  fade_.setEasingCurve(QEasingCurve::OutCubic);
  connect(&fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    opacity_ = v.toDouble();
    update();
  });
}

void EasyMirroringPresentationPanelChrome::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (appeared_) return;
  appeared_ = true;
  VelmoraLogger::easyMode().info(
      "[EasyPresentationPanel] installed branch=conditional-material cornerRadius=%f borderOpacity=%f "
      "visible=%{bool}d",
      cornerRadius, borderOpacity, visible_);
}

void EasyMirroringPresentationPanelChrome::setPanelVisible(bool visible) {
  if (visible == visible_) return;
  visible_ = visible;
  VelmoraLogger::easyMode().info("[EasyPresentationPanel] visibility changed visible=%{bool}d materialDrawn=%{bool}d",
                                 visible, visible);
  fade_.stop();
  // Starting from the current opacity avoids a jump when a fade is reversed midway: hidden at 0.4,
  // the panel goes from 0.4 to 0, still over the full 160 ms.
  fade_.setStartValue(opacity_);
  fade_.setEndValue(visible ? 1.0 : 0.0);
  fade_.start();
}

void EasyMirroringPresentationPanelChrome::paintEvent(QPaintEvent*) {
  if (opacity_ <= 0) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setOpacity(opacity_);
  // Half a unit in on each side keeps the 1-wide border, which straddles its path, inside the
  // widget.
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath path;
  path.addRoundedRect(r, cornerRadius, cornerRadius);
  // No backdrop blur on X11: a thin tint of the window colour stands for the material.
  QColor fill = palette().color(QPalette::Window);
  fill.setAlphaF(0.55);
  painter.fillPath(path, fill);
  QColor border(Qt::white);
  border.setAlphaF(borderOpacity);
  painter.setPen(QPen(border, 1));
  painter.drawPath(path);
}

}  // namespace velmora
