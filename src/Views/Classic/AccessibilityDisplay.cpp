/*
 * Paints an accessibility tree as simple shapes and labels. setContent() stores the tree, screen
 * size and scale and requests a repaint; paintEvent() then centres the scaled screen area and
 * hands over to paintTree(). From there renderElement() walks the tree depth first and drawOwn()
 * picks a shape from each element's type. Positions and sizes are multiplied by the scale on the
 * way, while the painter itself is only translated.
 */
#include "Views/Classic/AccessibilityDisplay.h"

#include <QPainter>
#include <QPainterPath>
#include <cmath>

namespace velmora {

namespace {

const QColor blue(0, 122, 255);
const QColor green(52, 199, 89);
const QColor grey(142, 142, 147);

QColor withAlpha(QColor c, double opacity) {
  c.setAlphaF(static_cast<float>(opacity));
  return c;
}

// Picks the first value that is present, not the first that is non-empty: an empty first string
// still hides the second.
QString text(const std::optional<std::string>& first, const std::optional<std::string>& second = std::nullopt) {
  if (first) return QString::fromStdString(*first);
  if (second) return QString::fromStdString(*second);
  return {};
}

bool has(const std::string& type, const char* part) { return type.find(part) != std::string::npos; }

QFont systemFont(double points) {
  QFont font;
  // Qt rejects point sizes of zero or less, which a scale of 0 would otherwise produce.
  font.setPointSizeF(std::max(points, 0.5));
  return font;
}

// A small landscape photo glyph, at its own size.
void drawPhotoSymbol(QPainter& p, QPointF centre) {
  const QRectF frame(centre.x() - 9, centre.y() - 7, 18, 14);
  p.setPen(QPen(grey, 1.2));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(frame, 2, 2);
  QPainterPath hills;
  hills.moveTo(frame.left() + 2, frame.bottom() - 2);
  hills.lineTo(frame.left() + 7, frame.top() + 6);
  hills.lineTo(frame.left() + 11, frame.bottom() - 5);
  hills.lineTo(frame.left() + 13, frame.bottom() - 7);
  hills.lineTo(frame.right() - 2, frame.bottom() - 2);
  p.drawPath(hills);
  p.drawEllipse(QPointF(frame.right() - 4.5, frame.top() + 4), 1.5, 1.5);
}

void drawOwn(QPainter& p, const AccessibilityElement& e, const QRectF& r, double scale) {
  const std::string& type = e.type;
  // The painter is shared by the whole walk, so the pen and brush left by the previous element are
  // cleared first.
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::NoBrush);
  // Types match by substring and the first matching branch wins, so the order of the tests
  // matters.
  if (has(type, "Button")) {
    p.setBrush(withAlpha(blue, 0.15));
    p.drawRoundedRect(r, 8 * scale, 8 * scale);
    p.setPen(blue);
    p.setFont(systemFont(14 * scale));
    p.drawText(r, Qt::AlignCenter, text(e.label));
  } else if (has(type, "StaticText")) {
    p.setPen(Qt::white);
    p.setFont(systemFont(14 * scale));
    p.drawText(r, Qt::AlignCenter, text(e.label, e.value));
  } else if (has(type, "TextField") || has(type, "SecureTextField")) {
    p.setPen(QPen(grey, 1));
    p.drawRoundedRect(r, 6 * scale, 6 * scale);
    p.setFont(systemFont(14 * scale));
    p.drawText(r.adjusted(4 * scale, 0, -4 * scale, 0), Qt::AlignLeft | Qt::AlignVCenter, text(e.value, e.label));
  } else if (has(type, "Image")) {
    p.fillRect(r, withAlpha(grey, 0.2));
    drawPhotoSymbol(p, r.center());
  } else if (has(type, "NavigationBar")) {
    p.fillRect(r, withAlpha(grey, 0.1));
  } else if (has(type, "TabBar")) {
    p.fillRect(r, withAlpha(grey, 0.15));
  } else if (has(type, "Switch") || has(type, "Toggle")) {
    const QSizeF size(51 * scale, 31 * scale);
    // The pill has a fixed size centred in the element's frame, whatever that frame's size: at
    // scale 0.5 it is 25.5 by 15.5.
    const QRectF pill(r.center() - QPointF(size.width() / 2, size.height() / 2), size);
    p.setBrush(e.value == "1" ? green : withAlpha(grey, 0.3));
    p.drawRoundedRect(pill, 16 * scale, 16 * scale);
  }
}

void renderElement(QPainter& p, const AccessibilityElement& e, double scale, int depth) {
  if (depth >= AccessibilityDisplay::maximumDepth) return;
  // The negated comparison also rejects a NaN width. Returning here drops the element's whole
  // subtree, not just its own shape.
  if (!e.isVisible || !(e.frame.width > 0)) return;
  // Frames are taken as screen positions, with no parent offset added: x 20 and width 100 at scale
  // 0.5 give 10 and 50.
  const QRectF r(e.frame.x * scale, e.frame.y * scale, e.frame.width * scale, e.frame.height * scale);
  drawOwn(p, e, r, scale);
  // Children are painted after their parent and so appear on top of it.
  for (const auto& child : e.children) renderElement(p, child, scale, depth + 1);
}

}  // namespace

AccessibilityDisplay::AccessibilityDisplay(QWidget* parent) : QWidget(parent) {
  setObjectName("mirror-accessibility");
  setAccessibleName("Accessibility schematic");
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void AccessibilityDisplay::setContent(std::optional<AccessibilityElement> rootElement, QSizeF screenSize,
                                      double scale) {
  rootElement_ = std::move(rootElement);
  screenSize_ = screenSize;
  // A NaN, infinite or negative scale becomes 0, which leaves an empty display area.
  scale_ = std::isfinite(scale) && scale > 0 ? scale : 0;
  update();
}

void AccessibilityDisplay::paintTree(QPainter& painter, const AccessibilityElement& root, QSizeF screenSize,
                                     double scale) {
  const QRectF area(0, 0, screenSize.width() * scale, screenSize.height() * scale);
  painter.save();
  painter.fillRect(area, Qt::black);
  painter.setRenderHint(QPainter::Antialiasing);
  renderElement(painter, root, scale, 0);
  painter.restore();
}

void AccessibilityDisplay::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  if (!rootElement_) return;
  const QSizeF area(screenSize_.width() * scale_, screenSize_.height() * scale_);
  // A 390-wide screen at scale 0.5 takes 195, so a 400-wide widget shifts it by 102.5. If the area
  // is larger than the widget, the offset is negative and both sides are cut equally.
  painter.translate((width() - area.width()) / 2, (height() - area.height()) / 2);
  paintTree(painter, *rootElement_, screenSize_, scale_);
}

}  // namespace velmora
