#pragma once

#include <QColor>
#include <QRectF>
#include <QWidget>
#include <vector>

namespace velmora {

// The welcome slide's drawing of a computer and a phone, made only of shapes and
// gradients, every measure a fraction of the space it is given.
class VelmoraSetupTutorialHeroIllustration : public QWidget {
 public:
  // Where everything lies for a view of `size`.
  struct Geometry {
    double macWidth = 0, macHeight = 0, phoneWidth = 0, phoneHeight = 0, iconSize = 0, iconSpacing = 0;
    QRectF macBody, stand, screen, phoneBody, notch;
    std::vector<QRectF> icons;  // indexes 0 to 19, in reading order
  };
  static Geometry geometry(const QSizeF& size);
  static QColor iconColor(int index);

  explicit VelmoraSetupTutorialHeroIllustration(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace velmora
