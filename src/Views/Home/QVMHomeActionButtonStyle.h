#pragma once

#include <QAbstractButton>
#include <QColor>
#include <functional>

class QPainter;

namespace velmora {

// The row buttons' look: white on black in the light appearance, black on
// white in the dark one, a rounded plate that is also the hit area, dimmed
// while held down, no hover effect.
struct QVMHomeActionButtonStyle {
  static constexpr double cornerRadius = 8;
  static constexpr double pressedOpacity = 0.82;

  bool isLightMode = false;
  QColor labelColor() const { return isLightMode ? Qt::white : Qt::black; }
  QColor backgroundColor() const { return isLightMode ? Qt::black : Qt::white; }
  void paint(QPainter& painter, const QRect& rect, const QString& text, const QFont& font, bool isPressed) const;
};

// A push button drawn with QVMHomeActionButtonStyle, taking clicks only on its plate.
class QVMHomeActionButton : public QAbstractButton {
  Q_OBJECT

 public:
  QVMHomeActionButton(const QString& title, std::optional<int> minimumWidth, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool hitButton(const QPoint& pos) const override;

 private:
  std::optional<int> minimumWidth_;
};

}  // namespace velmora
