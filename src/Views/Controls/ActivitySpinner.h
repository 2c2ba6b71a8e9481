#pragma once

#include <QTimer>
#include <QWidget>
#include <array>

#include "Views/Controls/PaintCache.h"

namespace velmora {

// The small indeterminate progress indicator: twelve spokes whose
// brightness turns around the centre while the spinner is shown.
class ActivitySpinner : public QWidget {
  Q_OBJECT

 public:
  static constexpr int spokes = 12;

  explicit ActivitySpinner(int size = 16, QWidget* parent = nullptr);
  QSize sizeHint() const override { return {size_, size_}; }
  bool isSpinning() const { return timer_.isActive(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  int size_;
  int head_ = 0;
  QTimer timer_;
  std::array<PaintCache<std::tuple<QColor>>, spokes> steps_;
};

}  // namespace velmora
