#include "Views/Classic/FrameView.h"

#include <QPainter>

namespace velmora {

FrameView::FrameView(QWidget* parent) : QWidget(parent) {
  setObjectName("mirror-picture");
  setAccessibleName("Phone picture");
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

QRectF FrameView::fittedRect(QSizeF image, QRectF area) {
  if (image.isEmpty() || area.isEmpty()) return {};
  const QSizeF fitted = image.scaled(area.size(), Qt::KeepAspectRatio);
  return QRectF(area.center() - QPointF(fitted.width() / 2, fitted.height() / 2), fitted);
}

void FrameView::display(const QImage& frame) {
  frame_ = frame;
  update();
}

void FrameView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::black);
  if (frame_.isNull()) return;
  p.setRenderHint(QPainter::SmoothPixmapTransform);  // linear filtering
  p.drawImage(fittedRect(frame_.size(), QRectF(rect())), frame_);
}

}  // namespace velmora
