#pragma once

#include <QAbstractButton>
#include <functional>

namespace velmora {

// The solid, full-width call-to-action button: a black plate with white
// text on the light appearance, white with black text on the dark one.
class VelmoraPrimaryButton : public QAbstractButton {
  Q_OBJECT

 public:
  static constexpr int minimumHeight = 34;
  static constexpr double cornerRadius = 8;
  static constexpr double pressedOpacity = 0.82;

  VelmoraPrimaryButton(QString title, std::function<void()> action, QWidget* parent = nullptr);

  // Light when the inherited palette is the light appearance's.
  bool isLightMode() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  std::function<void()> action_;
  bool appeared_ = false;
};

}  // namespace velmora
