#pragma once

#include <QImage>
#include <QPainter>
#include <optional>
#include <tuple>

namespace velmora {

// A widget's last drawing, kept for the paints that only what lies beneath
// it asked for: an overlay over the live picture is painted again with every
// frame, and copying its pixels costs far less than its text, paths and
// antialiasing. `Key` holds everything the drawing depends on besides its
// size (a std::tuple of comparable values).
template <typename Key>
class PaintCache {
 public:
  // The drawing for `key` at `size` (logical pixels) for `painter`'s device:
  // made by `draw` on a transparent image when anything changed.
  template <typename Draw>
  const QImage& image(const QPainter& painter, QSize size, const Key& key, Draw&& draw) {
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    if (image_.isNull() || !key_ || !(*key_ == key) || size_ != size || ratio_ != ratio) {
      image_ = QImage((QSizeF(size) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
      image_.setDevicePixelRatio(ratio);
      image_.fill(Qt::transparent);
      QPainter p(&image_);
      draw(p);
      key_ = key;
      size_ = size;
      ratio_ = ratio;
    }
    return image_;
  }

  // Draws it at the widget's origin.
  template <typename Draw>
  void paint(QPainter& painter, QSize size, const Key& key, Draw&& draw) {
    painter.drawImage(QPoint(0, 0), image(painter, size, key, std::forward<Draw>(draw)));
  }

 private:
  std::optional<Key> key_;
  QImage image_;
  QSize size_;
  qreal ratio_ = 0;
};

}  // namespace velmora
