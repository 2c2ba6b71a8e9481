#pragma once

#include <QColor>
#include <QVariantAnimation>
#include <QWidget>

namespace velmora {

// The classic toolbar's status dot: an 8-point circle that, from the
// moment it appears, swells to 1.3 times its size and fades to half
// opacity and back, 1.2 s each way, for as long as it is shown.
class PulsingDot : public QWidget {
  Q_OBJECT

 public:
  static constexpr double diameter = 8;
  static constexpr double pulsedScale = 1.3;
  static constexpr double pulsedOpacity = 0.5;
  static constexpr int halfPeriodMs = 1200;

  explicit PulsingDot(QColor color = Qt::gray, QWidget* parent = nullptr);

  void setColor(const QColor& color);
  QColor color() const { return color_; }
  bool isPulsing() const { return animation_.state() == QAbstractAnimation::Running; }
  // Where the pulse is now: 0 at rest, 1 fully swollen.
  double pulse() const { return pulse_; }
  double currentScale() const { return 1 + (pulsedScale - 1) * pulse_; }
  double currentOpacity() const { return 1 - (1 - pulsedOpacity) * pulse_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QColor color_;
  double pulse_ = 0;
  QVariantAnimation animation_;
};

}  // namespace velmora
