/*
 * Paints the latest image it was given, centred by aspect on black. Frames from the source are
 * queued to the event loop, stored, and drawn at the next repaint.
 */
#include "Views/Classic/FrameView.h"

#include <QPainter>

#include "Display/VideoSource.h"
#include "Views/Controls/AspectFit.h"

namespace velmora {

FrameView::FrameView(QWidget* parent) : QWidget(parent) {
  setObjectName("mirror-picture");
  setAccessibleName("Phone picture");
  // Promises Qt that paintEvent covers every pixel, which the black fill does; without that fill,
  // stale pixels could remain.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void FrameView::follow(VideoSource& source, const QImage& initialFrame) {
  // Each frame is shown from the event loop, after whatever its signal set off.
  source.connectFrames(this, [this](const QImage& frame) {
    QMetaObject::invokeMethod(
        this, [this, frame] { display(frame); }, Qt::QueuedConnection);
  });
  display(initialFrame);
}

void FrameView::display(const QImage& frame) {
  frame_ = frame;
  update();
}

void FrameView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::black);
  // Before the first real frame the view is plain black.
  if (frame_.isNull()) return;
  p.setRenderHint(QPainter::SmoothPixmapTransform);  // linear filtering
  p.drawImage(aspectFitRect(frame_.size(), QRectF(rect())), frame_);
}

}  // namespace velmora
