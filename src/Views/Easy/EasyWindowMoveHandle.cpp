/*
 * Builds a fixed-size handle whose child surface covers it completely and takes the mouse, while
 * the handle itself only paints the grip.
 */
#include "Views/Easy/EasyWindowMoveHandle.h"

#include <QPainter>
#include <QPainterPath>

#include "Views/Easy/EasyFloatingToolbarHostWindowDragSurface.h"

namespace velmora {

EasyWindowMoveHandle::EasyWindowMoveHandle(QWidget* parent) : QWidget(parent) {
  setObjectName("easy-window-drag-handle");
  setAccessibleName("Move Velmora window");
  setAccessibleDescription("easy-window-drag-handle");
  setToolTip("Drag to move the Velmora window");
  setFixedSize(width, height);
  setAttribute(Qt::WA_NoSystemBackground);
  surface_ = new EasyFloatingToolbarHostWindowDragSurface(this);
  surface_->setGeometry(0, 0, width, height);
  surface_->setToolTip(toolTip());
}

QRectF EasyWindowMoveHandle::gripRect() {
  // Centres the grip: (64 - 42) / 2 gives x 11 and (24 - 5) / 2 gives y 9.5, the grip sizes being
  // doubles.
  return QRectF((width - gripWidth) / 2, (height - gripHeight) / 2, gripWidth, gripHeight);
}

// Drawn by the handle beneath its transparent surface, so the grip itself
// never takes the hit.
void EasyWindowMoveHandle::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF grip = gripRect();
  const double radius = grip.height() / 2;
  QPainterPath shadow;
  // The shadow is half a pixel larger on each side and one pixel lower, so it shows around the
  // capsule, which must be painted after it.
  shadow.addRoundedRect(grip.translated(0, 1).adjusted(-0.5, -0.5, 0.5, 0.5), radius + 0.5, radius + 0.5);
  QColor shadowColor(Qt::black);
  shadowColor.setAlphaF(0.35);
  painter.fillPath(shadow, shadowColor);
  QPainterPath capsule;
  capsule.addRoundedRect(grip, radius, radius);
  QColor white(Qt::white);
  white.setAlphaF(0.72);
  painter.fillPath(capsule, white);
}

}  // namespace velmora
