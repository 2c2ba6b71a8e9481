#pragma once

#include <QCheckBox>

class QVariantAnimation;

namespace velmora {

// The settings page's switch: one full-width row, at least 28 points high,
// with its title on the leading side and a painted capsule switch on the
// trailing side; a click anywhere in the row flips it. Assistive tools see
// a check box named by its title (the painted switch itself is not an
// element of its own).
class SettingsFullWidthToggleStyle : public QCheckBox {
  Q_OBJECT

 public:
  static constexpr int switchWidth = 34, switchHeight = 20, knobSize = 16, minimumHeight = 28, spacing = 12;

  SettingsFullWidthToggleStyle(const QString& title, const QString& identifier, QWidget* parent = nullptr);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  // 0 off ... 1 on, moving with the switch's animation.
  double knobPosition() const { return position_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool hitButton(const QPoint& pos) const override;
  void checkStateSet() override;
  void nextCheckState() override;

 private:
  void animateTo(bool on);

  double position_ = 0;
  QVariantAnimation* animation_;
};

}  // namespace velmora
