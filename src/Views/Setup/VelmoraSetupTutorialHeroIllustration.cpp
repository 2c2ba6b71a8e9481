/*
 * Paints a computer and a phone from a layout that is worked out apart from the painting.
 * geometry() turns a size into rectangles without needing a widget, and paintEvent() fills them
 * from back to front, so later shapes cover earlier ones. The layout is computed afresh on each
 * paint, so no stored measures can go stale after a resize.
 */
#include "Views/Setup/VelmoraSetupTutorialHeroIllustration.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <array>

#include "Views/Setup/VelmoraSetupTutorialPalette.h"

namespace velmora {

namespace {

constexpr int columns = 4;
// Keep this a multiple of columns: the row count is a whole-number division, 20 / 4 = 5, and a
// remainder would be left out when the grid is centred.
constexpr int iconCount = 20;

QColor systemColor(int index) {
  static const std::array<QColor, 12> colors{
      QColor(52, 199, 89),   // green
      QColor(255, 255, 255), // white
      QColor(255, 204, 0),   // yellow
      QColor(50, 173, 230),  // cyan
      QColor(0, 122, 255),   // blue
      QColor(142, 142, 147), // gray
      QColor(0, 199, 190),   // mint
      QColor(88, 86, 214),   // indigo
      QColor(255, 149, 0),   // orange
      QColor(255, 255, 255), // white
      QColor(255, 59, 48),   // red
      QColor(0, 122, 255),   // blue
  };
  // Twelve entries serve twenty icons, so index 12 starts again at green and index 19 takes entry
  // 7, indigo. A negative index would give a negative remainder and read outside the array, which
  // is why iconColor() raises it to 0 first.
  return colors[std::size_t(index % 12)];
}

// A rounded rectangle with smooth corners, close enough to a continuous curve.
void fillRounded(QPainter& p, const QRectF& r, double radius, const QBrush& brush) {
  QPainterPath path;
  path.addRoundedRect(r, radius, radius);
  p.fillPath(path, brush);
}

}  // namespace

QColor VelmoraSetupTutorialHeroIllustration::iconColor(int index) {
  return VelmoraSetupTutorialPalette::withOpacity(systemColor(std::max(0, index)), 0.92);
}

VelmoraSetupTutorialHeroIllustration::Geometry VelmoraSetupTutorialHeroIllustration::geometry(const QSizeF& size) {
  Geometry g;
  const double w = size.width(), h = size.height();
  const QPointF centre(w / 2, h / 2);
  g.macWidth = 0.58 * w;
  g.macHeight = 0.62 * h;
  g.phoneWidth = 0.16 * w;
  g.phoneHeight = 0.62 * h;
  // At a width of 400 the phone is 64 wide and an icon 11.52; at 500 the phone is 80 wide and 14.4
  // is capped to 12.
  g.iconSize = std::min(12.0, 0.18 * g.phoneWidth);
  g.iconSpacing = 0.55 * g.iconSize;

  const QPointF macCentre = centre + QPointF(-0.12 * w, 0);
  g.macBody = QRectF(macCentre.x() - g.macWidth / 2, macCentre.y() - g.macHeight / 2, g.macWidth, g.macHeight);
  const double standHeight = std::max(8.0, 0.06 * g.macHeight);
  // The stand's lower edge lies 0.08 of the body's height below the body. For a body 248 high the
  // stand is 14.88 high and starts 4.96 under it; for one 100 high the floor of 8 applies and the
  // two just touch.
  g.stand = QRectF(g.macBody.left(), g.macBody.bottom() - standHeight + 0.08 * g.macHeight, g.macWidth, standHeight);
  // Taken from the width for all four sides, so the frame around the screen is equally thick
  // everywhere.
  const double inset = 0.08 * g.macWidth;
  g.screen = g.macBody.adjusted(inset, inset, -inset, -inset);

  // At a width of 400 the computer spans 36 to 268 and the phone 240 to 304, so they overlap by 28
  // and the phone has to be painted later.
  const QPointF phoneCentre = centre + QPointF(0.18 * w, 0.02 * h);
  g.phoneBody =
      QRectF(phoneCentre.x() - g.phoneWidth / 2, phoneCentre.y() - g.phoneHeight / 2, g.phoneWidth, g.phoneHeight);
  const double notchWidth = 0.34 * g.phoneWidth, notchHeight = 0.045 * g.phoneHeight;
  g.notch = QRectF(phoneCentre.x() - notchWidth / 2, g.phoneBody.top() + 0.04 * g.phoneHeight, notchWidth, notchHeight);

  // The grid is centred in the body, then pushed down by its top inset.
  const int rows = iconCount / columns;
  const double gridWidth = columns * g.iconSize + (columns - 1) * g.iconSpacing;
  const double gridHeight = rows * g.iconSize + (rows - 1) * g.iconSpacing;
  const double topInset = 0.14 * g.phoneHeight;
  const double left = phoneCentre.x() - gridWidth / 2;
  // Grid and inset are centred as one block, which puts the middle of the grid half an inset below
  // the middle of the phone.
  const double top = phoneCentre.y() - (gridHeight + topInset) / 2 + topInset;
  for (int i = 0; i < iconCount; ++i) {
    const int row = i / columns, column = i % columns;
    g.icons.emplace_back(left + column * (g.iconSize + g.iconSpacing), top + row * (g.iconSize + g.iconSpacing),
                         g.iconSize, g.iconSize);
  }
  return g;
}

VelmoraSetupTutorialHeroIllustration::VelmoraSetupTutorialHeroIllustration(QWidget* parent) : QWidget(parent) {
  setAccessibleName("Velmora setup illustration");
}

void VelmoraSetupTutorialHeroIllustration::paintEvent(QPaintEvent*) {
  using P = VelmoraSetupTutorialPalette;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setClipRect(rect());
  const Geometry g = geometry(size());

  QLinearGradient backdrop(rect().topLeft(), rect().bottomRight());
  backdrop.setColorAt(0, P::deepViolet());
  backdrop.setColorAt(0.5, P::violet());
  backdrop.setColorAt(1, P::azure());
  p.setOpacity(0.78);
  p.fillRect(rect(), backdrop);
  // Opacity stays in force for later drawing, so without this the devices would be see-through as
  // well.
  p.setOpacity(1);

  fillRounded(p, g.macBody, 20, QColor(0, 0, 0, int(0.34 * 255)));
  p.fillRect(g.stand, QColor(255, 255, 255, int(0.45 * 255)));
  QLinearGradient screen(g.screen.topLeft(), g.screen.bottomLeft());
  screen.setColorAt(0, P::deepViolet());
  screen.setColorAt(1, P::violet());
  fillRounded(p, g.screen, 6, screen);

  QLinearGradient phone(g.phoneBody.topLeft(), g.phoneBody.bottomLeft());
  phone.setColorAt(0, P::apricot());
  phone.setColorAt(1, P::rose());
  fillRounded(p, g.phoneBody, 0.14 * g.phoneWidth, phone);
  fillRounded(p, g.notch, g.notch.height() / 2, QColor(0, 0, 0, int(0.85 * 255)));
  for (std::size_t i = 0; i < g.icons.size(); ++i) fillRounded(p, g.icons[i], 0.28 * g.iconSize, iconColor(int(i)));
}

}  // namespace velmora
