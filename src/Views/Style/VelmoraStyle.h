#pragma once

#include <QColor>
#include <QProxyStyle>
#include <QRectF>

class QPainter;
class QPalette;
class QWidget;

namespace velmora {

// The keyboard focus ring every control shares: a 2-point blue line.
struct VelmoraFocusRing {
  static constexpr double lineWidth = 2;
  static QColor color(const QPalette& palette);
  // Drawn just inside `rect`, so that no parent has to leave room for it.
  static void paint(QPainter& painter, const QRectF& rect, double cornerRadius, const QPalette& palette);
  // A control shows the ring while it has focus that came from the keyboard
  // (after a click only text fields show focus, as Fusion has it).
  static bool shows(const QWidget* widget);
};

// Fusion with a focus ring that can be seen on either appearance, and check
// boxes and radio buttons whose box stays visible on the dark one (Fusion
// derives its outline from the window colour, which vanishes there).
class VelmoraStyle : public QProxyStyle {
  Q_OBJECT

 public:
  VelmoraStyle();
  static QStyle* create();

  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget = nullptr) const override;
  void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                          const QWidget* widget = nullptr) const override;
};

}  // namespace velmora
