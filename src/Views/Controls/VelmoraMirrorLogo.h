#pragma once

#include <QPointF>
#include <QSizeF>
#include <QVariantAnimation>
#include <QWidget>

namespace velmora {

// The product logo, tilted in three dimensions toward the pointer so that
// it seems to follow it. The owner passes the pointer position within the
// tracked area (origin at the top left, y growing downward).
class VelmoraMirrorLogo : public QWidget {
  Q_OBJECT

 public:
  static constexpr double maximumTilt = 30;
  static constexpr double perspective = 0.5;

  struct Rotation {
    double x = 0;  // degrees about the horizontal axis
    double y = 0;  // degrees about the vertical axis
    bool operator==(const Rotation&) const = default;
  };
  // Unclamped: a pointer beyond the area tilts past the maximum.
  static Rotation rotation(QPointF mouseLocation, QSizeF parentSize);
  // The projective transform of a tilt for a logo of `size` points, centred on the origin.
  static QTransform tiltTransform(Rotation rotation, double size);
  // The artwork of the asset "VelmoraLogo".
  static const QImage& logoImage();

  explicit VelmoraMirrorLogo(double size = 96, QWidget* parent = nullptr);
  // The pointer moved (or the tracked area changed).
  void setPointer(QPointF mouseLocation, QSizeF parentSize);
  Rotation currentRotation() const { return current_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  double size_;
  QPointF mouseLocation_;
  QSizeF parentSize_;
  Rotation current_;
  Rotation from_;
  Rotation target_;
  QVariantAnimation animation_;
  bool appeared_ = false;
};

}  // namespace velmora
