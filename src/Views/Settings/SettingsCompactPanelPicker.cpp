/*
 * Draws a button showing the selected settings panel and opens a menu built once, in the
 * constructor, from SettingsPanels. A triggered item goes through choose(), which runs the owner's
 * callback and then setSelectedPanel(), where the face is repainted and assistive tools are told
 * of the new value. The face, the accessible value and the logs all read selected_, so they agree
 * on the current panel.
 */
#include "Views/Settings/SettingsCompactPanelPicker.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QShowEvent>

#include "Utilities/VelmoraLogger.h"
#include "Views/Style/VelmoraAccessibility.h"
#include "Views/Style/VelmoraSymbols.h"
#include "Views/Style/VelmoraTextStyle.h"

namespace velmora {

namespace {

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

class PickerElement final : public QAccessibleWidget {
 public:
  explicit PickerElement(SettingsCompactPanelPicker* picker) : QAccessibleWidget(picker, QAccessible::ButtonMenu) {}
  // Looks the title up at each query, so the value follows selected_ without a copy to keep in
  // step; the other kinds of text come from the base class.
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value)
      return qs(SettingsPanels::info(static_cast<SettingsCompactPanelPicker*>(widget())->selectedPanel()).title);
    return QAccessibleWidget::text(t);
  }
  QStringList actionNames() const override { return {showMenuAction(), pressAction()}; }
  void doAction(const QString& name) override {
    // Both actions open the same menu. QToolButton::showMenu() returns only once the menu has
    // closed, so this call lasts as long as the menu is open.
    if (name == showMenuAction() || name == pressAction()) static_cast<QToolButton*>(widget())->showMenu();
  }
};

// Null for an object of another class means that this factory does not handle it.
QAccessibleInterface* pickerFactory(const QString&, QObject* object) {
  if (auto* picker = qobject_cast<SettingsCompactPanelPicker*>(object)) return new PickerElement(picker);
  return nullptr;
}

QIcon symbolIcon(std::string_view symbol, const QColor& ink) {
  return QIcon(VelmoraSymbols::pixmap(symbol, 16, ink, 2));
}

}  // namespace

SettingsCompactPanelPicker::SettingsCompactPanelPicker(SettingsPanel selectedPanel,
                                                       std::function<void(SettingsPanel)> select, QWidget* parent)
    : QToolButton(parent), selected_(selectedPanel), select_(std::move(select)) {
  // The static's initialiser runs once per process, when the first picker is built, so later
  // pickers do not install the factory again.
  static const bool installed = [] {
    VelmoraAccessibility::installFactory(pickerFactory);
    return true;
  }();
  (void)installed;
  VelmoraAccessibility::set(this, "settings-section-menu", "Settings section", "Choose a settings section");
  // InstantPopup opens the menu on the press itself, so no click action of the button is needed.
  setPopupMode(QToolButton::InstantPopup);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFixedHeight(faceHeight);
  setCursor(Qt::PointingHandCursor);
  // setMenu() does not take ownership; the parent given here is what deletes the menu with the
  // picker.
  auto* menu = new QMenu(this);
  menu->setObjectName("settings-section-menu-items");
  const QColor ink = palette().color(QPalette::WindowText);
  for (SettingsPanel panel : SettingsPanels::allCases()) {
    const SettingsPanelInfo& info = SettingsPanels::info(panel);
    QAction* action = menu->addAction(symbolIcon(info.systemImage, ink), qs(info.title));
    action->setObjectName(QString::fromStdString(SettingsPanels::identifier(panel)));
    // The panel is captured by value because the loop variable is gone by the time an item is
    // triggered.
    connect(action, &QAction::triggered, this, [this, panel] { choose(panel); });
  }
  setMenu(menu);
}

void SettingsCompactPanelPicker::choose(SettingsPanel panel) {
  // Kept before the callback, which may itself call setSelectedPanel() and so overwrite selected_.
  // The callback also runs when the current panel is chosen again; only the update after it is
  // then skipped.
  const SettingsPanel from = selected_;
  if (select_) select_(panel);
  setSelectedPanel(panel);
  VelmoraLogger::ui().info("[SettingsCompactPanelPicker] selected from=%{public}s to=%{public}s", toString(from),
                           toString(panel));
}

// Does not call select_, so the owner can push a selection in without being called back. An
// unchanged panel causes neither a repaint nor an accessibility event.
void SettingsCompactPanelPicker::setSelectedPanel(SettingsPanel panel) {
  if (panel == selected_) return;
  selected_ = panel;
  update();
  // Sent after selected_ is stored, since a tool that reacts by asking for the value is answered
  // from it.
  QAccessibleValueChangeEvent event(this, qs(SettingsPanels::info(panel).title));
  QAccessible::updateAccessibility(&event);
}

QSize SettingsCompactPanelPicker::sizeHint() const { return {240, faceHeight}; }

void SettingsCompactPanelPicker::showEvent(QShowEvent* event) {
  QToolButton::showEvent(event);
  // Spontaneous show events come from the window system, such as on restoring a minimised window,
  // and are not logged as an appearance.
  if (event->spontaneous()) return;
  VelmoraLogger::ui().info(
      "[SettingsCompactPanelPicker] appeared layout=compact-menu items=%{public}s selected=%{public}s",
      SettingsPanels::allLogNames(), toString(selected_));
}

// The base class is not called, so the whole face, including the menu's chevron, has to be painted
// here.
void SettingsCompactPanelPicker::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QPalette& pal = palette();
  QPainterPath face;
  // The half-pixel inset centres the 1-pixel stroke on the edge pixels, which keeps it sharp and
  // inside the widget.
  face.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
  painter.fillPath(face, isDown() ? pal.color(QPalette::Button).lighter(115) : pal.color(QPalette::Button));
  QColor stroke = pal.color(QPalette::WindowText);
  stroke.setAlphaF(0.12f);
  painter.strokePath(face, QPen(stroke, 1));

  const SettingsPanelInfo& info = SettingsPanels::info(selected_);
  const QColor ink = pal.color(QPalette::WindowText);
  const QColor secondary = pal.color(QPalette::PlaceholderText);
  const QRect content = rect().adjusted(12, 0, -12, 0);
  VelmoraSymbols::paint(painter, QRectF(content.left() + 1, content.center().y() - 8, 16, 16), info.systemImage, ink);
  // The 16-pixel symbol sits in an 18-pixel slot followed by a 10-pixel gap, so the text starts at
  // 12 + 28 = 40.
  const int textLeft = content.left() + 18 + 10;
  const QFont caption = textStyleFont(VelmoraTextStyle::caption, QFont::DemiBold, font());
  const QFont callout = textStyleFont(VelmoraTextStyle::callout, QFont::DemiBold, font());
  const QFontMetrics cm(caption), tm(callout);
  // The two lines and the pixel between them are centred as one block: heights of 14 and 16 give
  // 31, and a top of 6 in the 44-pixel face.
  const int block = cm.height() + 1 + tm.height();
  const int top = (height() - block) / 2;
  // Reserves 11 for the chevron and 12 for the gap before it. At a width of 240, content.right()
  // is 227 and the text gets 227 - 23 - 40 = 164.
  const int textWidth = content.right() - 11 - 12 - textLeft;
  painter.setFont(caption);
  painter.setPen(secondary);
  painter.drawText(QRect(textLeft, top, textWidth, cm.height()), Qt::AlignLeft | Qt::AlignVCenter, "Settings section");
  painter.setFont(callout);
  painter.setPen(ink);
  painter.drawText(QRect(textLeft, top + cm.height() + 1, textWidth, tm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   tm.elidedText(qs(info.title), Qt::ElideRight, textWidth));
  VelmoraSymbols::paint(painter, QRectF(content.right() - 11, content.center().y() - 6, 11, 12),
                        "chevron.up.chevron.down", secondary);
}

}  // namespace velmora
