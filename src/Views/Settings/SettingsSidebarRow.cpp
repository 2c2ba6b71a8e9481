/*
 * Draws one selectable button by hand and describes it to assistive tools. QAbstractButton
 * supplies the clicks and keyboard presses, a click runs the action given at construction, and the
 * owner marks the row through setSelected, as the row does not select itself. That call repaints
 * and announces the change; RowElement, made by the registered factory, answers with isSelected
 * when the tools ask. sizeHint and paintEvent use the same insets and must be changed together.
 */
#include "Views/Settings/SettingsSidebarRow.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPainter>
#include <QPainterPath>

#include "Views/Style/VelmoraAccessibility.h"
#include "Views/Style/VelmoraSymbols.h"
#include "Views/Style/VelmoraTextStyle.h"

namespace velmora {

namespace {

// Adds the selected state and a press action to Qt's own widget element. The casts to
// SettingsSidebarRow hold because rowFactory makes this element for such rows alone.
class RowElement final : public QAccessibleWidget {
 public:
  explicit RowElement(SettingsSidebarRow* row) : QAccessibleWidget(row, QAccessible::Button) {}
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.selectable = true;
    s.selected = static_cast<SettingsSidebarRow*>(widget())->isSelected();
    return s;
  }
  QStringList actionNames() const override { return {pressAction()}; }
  void doAction(const QString& name) override {
    if (name == pressAction()) static_cast<SettingsSidebarRow*>(widget())->click();
  }
};

// Null for any other object, which leaves it to other factories.
QAccessibleInterface* rowFactory(const QString&, QObject* object) {
  if (auto* row = qobject_cast<SettingsSidebarRow*>(object)) return new RowElement(row);
  return nullptr;
}

}  // namespace

SettingsSidebarRow::SettingsSidebarRow(SettingsPanel panel, bool isSelected, std::function<void()> action,
                                       QWidget* parent)
    : QAbstractButton(parent), panel_(panel), selected_(isSelected), action_(std::move(action)) {
  // A function-local static runs its initialiser once, so the factory is registered with the first
  // row and not again for later ones.
  static const bool installed = [] {
    VelmoraAccessibility::installFactory(rowFactory);
    return true;
  }();
  (void)installed;
  const SettingsPanelInfo& info = SettingsPanels::info(panel);
  const QString title = QString::fromUtf8(info.title.data(), qsizetype(info.title.size()));
  const QString subtitle = QString::fromUtf8(info.subtitle.data(), qsizetype(info.subtitle.size()));
  setText(title);
  VelmoraAccessibility::set(this, QString::fromStdString(SettingsPanels::identifier(panel)), title, subtitle, subtitle);
  setFont(textStyleFont(VelmoraTextStyle::body, font()));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  connect(this, &QAbstractButton::clicked, this, [this] {
    if (action_) action_();
  });
}

void SettingsSidebarRow::setSelected(bool selected) {
  if (selected == selected_) return;
  selected_ = selected;
  update();
  // The event names which state changed, not its new value; the value is read from
  // RowElement::state, so selected_ has to be set first.
  QAccessible::State changed;
  changed.selected = true;
  QAccessibleStateChangeEvent event(this, changed);
  QAccessible::updateAccessibility(&event);
}

// Measured in the heavier weight that a selected title gets, so selection does not cut the title
// short. A title 60 wide asks for 12 + 22 + 8 + 60 + 12 = 114; a font 16 high gives 30, raised to
// 34.
QSize SettingsSidebarRow::sizeHint() const {
  QFont bold = font();
  bold.setWeight(QFont::DemiBold);
  const QFontMetrics metrics(bold);
  return {12 + 22 + 8 + metrics.horizontalAdvance(text()) + 12, std::max(minimumHeight, 7 + metrics.height() + 7)};
}

void SettingsSidebarRow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QPalette& pal = palette();
  if (selected_) {
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
    painter.fillPath(shape, pal.color(QPalette::Highlight));
  } else if (isDown()) {
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
    QColor pressed = pal.color(QPalette::WindowText);
    pressed.setAlphaF(0.08f);
    painter.fillPath(shape, pressed);
  }
  const QColor ink = selected_ ? QColor(Qt::white) : pal.color(QPalette::WindowText);
  const QRect content = rect().adjusted(12, 7, -12, -7);
  const SettingsPanelInfo& info = SettingsPanels::info(panel_);
  // The 15-wide symbol sits in the middle of a 22-wide slot: 3.5 + 15 + 3.5.
  VelmoraSymbols::paint(painter, QRectF(content.left() + 3.5, content.center().y() - 7.5, 15, 15), info.systemImage,
                        ink);
  QFont titleFont = font();
  titleFont.setWeight(selected_ ? QFont::DemiBold : QFont::Normal);
  painter.setFont(titleFont);
  painter.setPen(ink);
  const QRect titleRect = content.adjusted(22 + 8, 0, 0, 0);
  const QString shown = QFontMetrics(titleFont).elidedText(text(), Qt::ElideRight, titleRect.width());
  painter.drawText(titleRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
  // No ring on the selected row, whose fill already has the ring's colour.
  if (hasFocus() && !selected_) {
    QColor ring = pal.color(QPalette::Highlight);
    ring.setAlphaF(0.6f);
    painter.setPen(QPen(ring, 1.5));
    painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), cornerRadius, cornerRadius);
  }
}

}  // namespace velmora
