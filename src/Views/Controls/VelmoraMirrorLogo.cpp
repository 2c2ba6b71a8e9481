#include "Views/Controls/VelmoraMirrorLogo.h"

#include <QPainter>
#include <QPainterPath>
#include <cmath>
#include <numbers>

#include "Utilities/VelmoraLogger.h"

namespace velmora {

VelmoraMirrorLogo::Rotation VelmoraMirrorLogo::rotation(QPointF mouse, QSizeF parent) {
  if ((mouse.x() == 0 && mouse.y() == 0) || !(parent.width() > 0)) {
    VelmoraLogger::easyMode().info("[VelmoraMirrorLogo] rotation branch=neutral mouseZero=%{bool}d parentWidth=%f",
                                   mouse.x() == 0 && mouse.y() == 0, parent.width());
    return {};
  }
  const double nx = (mouse.x() / parent.width() - 0.5) * 2;
  // A zero height leaves the vertical tilt neutral rather than infinite.
  const double ny = parent.height() > 0 ? (mouse.y() / parent.height() - 0.5) * 2 : 0;
  VelmoraLogger::easyMode().debug("[VelmoraMirrorLogo] rotation branch=tilted normalizedX=%f normalizedY=%f maxTilt=%f",
                                  nx, ny, maximumTilt);
  return {-ny * maximumTilt, nx * maximumTilt};
}

// The edge nearest the pointer recedes, so the logo's face turns toward it.
// The eye sits `size / perspective` in front of the logo plane.
QTransform VelmoraMirrorLogo::tiltTransform(Rotation r, double size) {
  const double distance = size / perspective;
  const double ax = r.x * std::numbers::pi / 180, ay = r.y * std::numbers::pi / 180;
  // Rotate about y, then about x, then project onto the plane z = 0.
  const double cy = std::cos(ay), sy = std::sin(ay), cx = std::cos(ax), sx = std::sin(ax);
  // A point (u, v, 0): after y rotation (u cy, v, -u sy); after x rotation
  // (u cy, v cx + u sy sx, u sy cx - v sx) with positive z pointing away.
  auto project = [&](double u, double v) {
    const double x = u * cy, y = v * cx + u * sy * sx, z = u * sy * cx - v * sx;
    const double w = distance / (distance + z);
    return QPointF(x * w, y * w);
  };
  const double h = size / 2;
  QPolygonF from{QPointF(-h, -h), QPointF(h, -h), QPointF(h, h), QPointF(-h, h)};
  QPolygonF to{project(-h, -h), project(h, -h), project(h, h), project(-h, h)};
  QTransform t;
  QTransform::quadToQuad(from, to, t);
  return t;
}

const QImage& VelmoraMirrorLogo::logoImage() {
  static const QImage image = [] {
    QImage img(256, 256, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient plate(0, 0, 256, 256);
    plate.setColorAt(0, QColor(0x5B, 0x8C, 0xFF));
    plate.setColorAt(1, QColor(0x8E, 0x4D, 0xF5));
    QPainterPath outer;
    outer.addRoundedRect(QRectF(8, 8, 240, 240), 56, 56);
    p.fillPath(outer, plate);
    // A phone with a mirrored copy of its screen beside it.
    QPainterPath phone;
    phone.addRoundedRect(QRectF(70, 44, 84, 168), 18, 18);
    p.fillPath(phone, QColor(255, 255, 255, 235));
    QPainterPath screen;
    screen.addRoundedRect(QRectF(78, 56, 68, 144), 10, 10);
    p.fillPath(screen, QColor(0x1B, 0x1F, 0x3B));
    p.setPen(QPen(QColor(255, 255, 255, 200), 10, Qt::SolidLine, Qt::RoundCap));
    p.drawArc(QRectF(150, 84, 60, 88), -60 * 16, 120 * 16);
    p.drawArc(QRectF(140, 62, 92, 132), -55 * 16, 110 * 16);
    return img;
  }();
  return image;
}

VelmoraMirrorLogo::VelmoraMirrorLogo(double size, QWidget* parent) : QWidget(parent), size_(size) {
  setAttribute(Qt::WA_TranslucentBackground);
  animation_.setDuration(150);
  animation_.setEasingCurve(QEasingCurve::OutQuad);
  animation_.setStartValue(0.0);
  animation_.setEndValue(1.0);
  connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    const double t = v.toDouble();
    current_ = {from_.x + (target_.x - from_.x) * t, from_.y + (target_.y - from_.y) * t};
    QWidget::update();
  });
}

void VelmoraMirrorLogo::setPointer(QPointF mouseLocation, QSizeF parentSize) {
  const bool moved = mouseLocation != mouseLocation_;
  mouseLocation_ = mouseLocation;
  parentSize_ = parentSize;
  const Rotation next = rotation(mouseLocation, parentSize);
  if (!moved || next == target_) return;
  from_ = current_;
  target_ = next;
  animation_.stop();
  animation_.start();
}

QSize VelmoraMirrorLogo::sizeHint() const { return QSize(int(size_), int(size_)); }

void VelmoraMirrorLogo::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  QTransform t = tiltTransform(current_, size_);
  t *= QTransform::fromTranslate(width() / 2.0, height() / 2.0);
  p.setTransform(t);
  p.drawImage(QRectF(-size_ / 2, -size_ / 2, size_, size_), logoImage());
}

void VelmoraMirrorLogo::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (appeared_) return;
  appeared_ = true;
  VelmoraLogger::easyMode().info(
      "[VelmoraMirrorLogo] appeared asset=VelmoraLogo width=%f height=%f parentWidth=%f parentHeight=%f", size_, size_,
      parentSize_.width(), parentSize_.height());
}

}  // namespace velmora
