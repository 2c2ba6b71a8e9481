/*
 * Paints a logo image, fitted and centred in a fixed square, over a shadow built from translucent
 * rounded plates. Shadow blur and offset are fractions of size_, so they scale with the mark.
 */
#include "Views/Home/ProductMark.h"

#include <QPainter>

#include "Views/Controls/VelmoraMirrorLogo.h"

namespace velmora {

ProductMark::ProductMark(double size, QWidget* parent) : QWidget(parent), size_(size) {
  setFixedSize(int(std::ceil(size)), int(std::ceil(size)));
  setAccessibleName("Velmora");
}

QSize ProductMark::sizeHint() const { return {int(std::ceil(size_)), int(std::ceil(size_))}; }

void ProductMark::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  const QImage& logo = VelmoraMirrorLogo::logoImage();
  // Fit, keeping the artwork's proportions.
  QSizeF fitted = QSizeF(logo.size()).scaled(QSizeF(size_, size_), Qt::KeepAspectRatio);
  // Centres the fitted artwork: a 100 x 50 image at size 48 becomes 48 x 24 and starts at y = 12.
  const QRectF target((size_ - fitted.width()) / 2, (size_ - fitted.height()) / 2, fitted.width(), fitted.height());
  // A soft shadow: a few widening, fading copies of the plate below the logo.
  const double blur = shadowBlurRadius(), offset = shadowOffsetY();
  // Each copy has alpha int(8.5) = 8, and where copies overlap they add up, so the shadow thins
  // outwards. At size 48 the spreads are 4.32, 2.88 and 1.44.
  for (int i = 3; i >= 1; --i) {
    const double spread = blur * i / 6;
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, int(255 * 0.1 / 3)));
    painter.drawRoundedRect(target.translated(0, offset).adjusted(-spread / 2, -spread / 2, spread / 2, spread / 2),
                            target.width() * 0.22, target.width() * 0.22);
  }
  painter.drawImage(target, logo);
}

}  // namespace velmora
