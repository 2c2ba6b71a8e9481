#pragma once

#include <QVariantAnimation>
#include <QWidget>

namespace velmora {

// A translucent rounded panel that can stand behind a presentation header;
// it fades in and out and never takes a click.
class EasyMirroringPresentationPanelChrome : public QWidget {
  Q_OBJECT

 public:
  static constexpr double cornerRadius = 8;
  static constexpr double borderOpacity = 0.18;
  static constexpr int fadeMilliseconds = 160;

  explicit EasyMirroringPresentationPanelChrome(bool visible = false, QWidget* parent = nullptr);

  bool isPanelVisible() const { return visible_; }
  void setPanelVisible(bool visible);
  // 0 hidden ... 1 shown, animated.
  double opacity() const { return opacity_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  bool visible_;
  bool appeared_ = false;
  double opacity_;
  QVariantAnimation fade_;
};

}  // namespace velmora
