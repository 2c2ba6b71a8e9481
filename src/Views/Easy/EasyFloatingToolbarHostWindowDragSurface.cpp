/*
 * Turns left-button press, move and release into begin, update and end calls, with dragging_
 * carrying the state between them.
 */
#include "Views/Easy/EasyFloatingToolbarHostWindowDragSurface.h"

#include <QMouseEvent>

namespace velmora {

EasyFloatingToolbarHostWindowDragSurface::EasyFloatingToolbarHostWindowDragSurface(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_NoSystemBackground);
}

void EasyFloatingToolbarHostWindowDragSurface::mousePressEvent(QMouseEvent* event) {
  // Accepted even while disabled, so the press does not pass on to the parent widget.
  event->accept();
  if (!enabled_ || event->button() != Qt::LeftButton) return;
  dragging_ = true;
  if (beginDrag) beginDrag(event);
}

void EasyFloatingToolbarHostWindowDragSurface::mouseMoveEvent(QMouseEvent* event) {
  event->accept();
  if (enabled_ && dragging_ && updateDrag) updateDrag(event);
}

void EasyFloatingToolbarHostWindowDragSurface::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  if (!dragging_ || event->button() != Qt::LeftButton) return;
  // Cleared even when dragging was disabled midway; endDrag is then not called.
  dragging_ = false;
  if (enabled_ && endDrag) endDrag(event);
}

}  // namespace velmora
