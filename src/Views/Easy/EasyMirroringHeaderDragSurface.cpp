/*
 * Hands a left press to the window manager as a system move of the top-level window and passes
 * other presses on to the parent.
 */
#include "Views/Easy/EasyMirroringHeaderDragSurface.h"

#include <QMouseEvent>
#include <QWindow>

#include "Utilities/VelmoraLogger.h"

namespace velmora {

EasyMirroringHeaderDragSurface::EasyMirroringHeaderDragSurface(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_NoSystemBackground);
}

void EasyMirroringHeaderDragSurface::mousePressEvent(QMouseEvent* event) {
  QWidget* top = window();
  // A surface that is itself the top level, or whose window has no native handle yet, gives null
  // and starts no drag.
  QWindow* handle = top && top != this ? top->windowHandle() : nullptr;
  if (!handle || event->button() != Qt::LeftButton) {
    if (!handle) VelmoraLogger::easyMode().info("[EasyPresentationHeader] drag skipped branch=no-window");
    event->ignore();
    return;
  }
  VelmoraLogger::easyMode().info("[EasyPresentationHeader] drag started windowFrameWidth=%f windowFrameHeight=%f",
                                 double(handle->frameGeometry().width()), double(handle->frameGeometry().height()));
  handle->startSystemMove();
  event->accept();
}

}  // namespace velmora
