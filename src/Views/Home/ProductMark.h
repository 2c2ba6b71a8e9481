#pragma once

#include <QWidget>

namespace velmora {

// The product logo in a square of `size` points with a shadow that grows with it.
class ProductMark : public QWidget {
  Q_OBJECT

 public:
  explicit ProductMark(double size, QWidget* parent = nullptr);
  double shadowBlurRadius() const { return size_ * 0.18; }
  double shadowOffsetY() const { return size_ * 0.08; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double size_;
};

}  // namespace velmora
