/*
 * Implements a clickable row with a symbol and a title on a translucent white plate. The public
 * constructor settles the identifier, delegates to the protected one for look and accessibility,
 * and then connects the action; a subclass can use the protected one and connect its own. The
 * plate looks the same while pressed.
 */
#include "Views/Home/SidebarActionButton.h"

#include <QPainter>
#include <QPainterPath>

#include "Views/Home/QVMUI.h"
#include "Views/Style/VelmoraAccessibility.h"
#include "Views/Style/VelmoraStyle.h"
#include "Views/Style/VelmoraSymbols.h"
#include "Views/Style/VelmoraTextStyle.h"

namespace velmora {

QString SidebarActionButton::derivedIdentifier(const QString& prefix, const QString& title) {
  QString id = title.toLower();
  id.replace(QLatin1Char(' '), QLatin1Char('-'));
  return prefix + id;
}

SidebarActionButton::SidebarActionButton(QString title, std::string icon, QString identifier, QWidget* parent)
    : QAbstractButton(parent), icon_(std::move(icon)) {
  setText(title);
  setFont(textStyleFont(VelmoraTextStyle::body, font()));
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  VelmoraAccessibility::set(this, identifier, title, {}, title);
}

// The title is copied, not moved, because derivedIdentifier() reads it in the same argument list
// and the order of evaluation is unspecified. Without a given identifier, "Settings" becomes
// "sidebar-action-settings".
SidebarActionButton::SidebarActionButton(QString title, std::string icon,
                                         std::optional<QString> accessibilityIdentifier, std::function<void()> action,
                                         QWidget* parent)
    : SidebarActionButton(title, std::move(icon),
                          accessibilityIdentifier.value_or(derivedIdentifier("sidebar-action-", title)), parent) {
  connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] {
    if (action) action();
  });
}

// Title and symbol inset 10 points left and right, 8 top and bottom.
QSize SidebarActionButton::sizeHint() const {
  // Margins 20, symbol 16 and gap 6 precede the text, so a title 80 wide gives 122. paintEvent()
  // uses the same numbers.
  const QFontMetrics metrics(font());
  return {20 + 16 + 6 + metrics.horizontalAdvance(text()), 16 + std::max(16, metrics.height())};
}

void SidebarActionButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const bool light = QVMUI::isLight(palette());
  QColor plate = Qt::white;
  plate.setAlphaF(float(light ? lightRowOpacity : darkRowOpacity));
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), 8, 8);
  painter.fillPath(path, plate);
  const QColor ink = QVMUI::primaryText(palette());
  const QRect content = rect().adjusted(10, 8, -10, -8);
  const int iconSize = 16;
  // center() rounds down, hence the extra 0.5: for content of height 17 from y = 8 it gives 16,
  // and the symbol's middle lands on the true 16.5.
  VelmoraSymbols::paint(
      painter, QRectF(content.left(), content.center().y() - iconSize / 2.0 + 0.5, iconSize, iconSize), icon_, ink);
  painter.setPen(ink);
  painter.setFont(font());
  painter.drawText(content.adjusted(iconSize + 6, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   text());
  if (VelmoraFocusRing::shows(this)) VelmoraFocusRing::paint(painter, QRectF(rect()), 8, palette());
}

}  // namespace velmora
