#pragma once

#include <QSizeF>
#include <QWidget>
#include <optional>

#include "Shared/AccessibilityElement.h"

class QPainter;

namespace velmora {

// Draws the phone's screen as a schematic of its accessibility tree: buttons,
// texts, fields, images, bars and switches at the elements' own positions on
// black, scaled by `scale` and centred in the widget. Draws only.
class AccessibilityDisplay : public QWidget {
  Q_OBJECT

 public:
  // Deeper elements are not drawn (the walk recurses once per level).
  static constexpr int maximumDepth = 256;

  explicit AccessibilityDisplay(QWidget* parent = nullptr);

  void setContent(std::optional<AccessibilityElement> rootElement, QSizeF screenSize, double scale);
  const std::optional<AccessibilityElement>& rootElement() const { return rootElement_; }
  double scale() const { return scale_; }

  // Draws the display area (screenSize × scale) with its top left at the origin.
  static void paintTree(QPainter& painter, const AccessibilityElement& root, QSizeF screenSize, double scale);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::optional<AccessibilityElement> rootElement_;
  QSizeF screenSize_{390, 844};
  double scale_ = 1;
};

}  // namespace velmora
