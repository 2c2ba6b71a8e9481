/*
 * Builds a labelled row of checkable push buttons that acts as a single choice and reports picks
 * as string values. A click runs setValue, which checks the matching button and unchecks the rest,
 * and then calls the owner's callback; setValue called from outside moves the mark without that
 * callback. Both routes end in markSelection, which colours the buttons from the picker's palette
 * and runs again when that palette changes.
 */
#include "Views/Controls/VelmoraSegmentedPicker.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "Views/Style/VelmoraAccessibility.h"
#include "Views/Style/VelmoraTextStyle.h"

namespace velmora {

namespace {

constexpr const char* segmentProperty = "velmoraSegment";

// One choice of several: read as a radio button, checked when it is the
// marked segment, rather than as the check box the toolkit makes of a
// checkable push button.
class SegmentElement final : public QAccessibleWidget {
 public:
  explicit SegmentElement(QPushButton* button) : QAccessibleWidget(button, QAccessible::RadioButton) {}
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.checkable = true;
    s.checked = button()->isChecked();
    return s;
  }
  QString text(QAccessible::Text t) const override {
    const QString own = QAccessibleWidget::text(t);
    // The button's label stands in for the name only when the base class has none to give.
    return t == QAccessible::Name && own.isEmpty() ? button()->text() : own;
  }
  QStringList actionNames() const override { return {pressAction(), setFocusAction()}; }
  void doAction(const QString& name) override {
    // click() emits clicked, so a press from a screen reader sets and reports the value just as
    // the mouse does; a disabled button ignores it.
    if (name == pressAction()) button()->click();
    else QAccessibleWidget::doAction(name);
  }

 private:
  QPushButton* button() const { return static_cast<QPushButton*>(widget()); }
};

QAccessibleInterface* segmentFactory(const QString&, QObject* object) {
  auto* button = qobject_cast<QPushButton*>(object);
  // Null tells the caller that this factory has no element for the object, which is the answer for
  // anything but a push button carrying the mark.
  return button && button->property(segmentProperty).toBool() ? new SegmentElement(button) : nullptr;
}

}  // namespace

VelmoraSegmentedPicker::VelmoraSegmentedPicker(const QString& title, const QString& identifier,
                                               std::vector<std::pair<std::string, QString>> segments,
                                               std::function<void(const std::string&)> onPick, QWidget* parent)
    : QWidget(parent), onPick_(std::move(onPick)) {
  // The static local runs its initializer once per process, so only the first picker installs the
  // factory, and it does so before it creates its segments.
  static const bool installed = [] {
    VelmoraAccessibility::installFactory(segmentFactory);
    return true;
  }();
  (void)installed;
  VelmoraAccessibility::set(this, identifier, title);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  auto* label = new QLabel(title, this);
  label->setTextFormat(Qt::PlainText);
  label->setFont(textStyleFont(VelmoraTextStyle::body, font()));
  row->addWidget(label);
  auto* segmentsRow = new QHBoxLayout();
  segmentsRow->setSpacing(0);
  for (auto& [value, text] : segments) {
    // Marked before it has a text or a parent, whose events would make its
    // screen-reader element before the mark.
    auto* b = new QPushButton;
    b->setProperty(segmentProperty, true);
    b->setParent(this);
    b->setText(text);
    b->setCheckable(true);
    b->setObjectName(identifier + "-" + QString::fromStdString(value));
    b->setAccessibleName(text);
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Qt toggles a checkable button before it emits clicked, so a click on the chosen segment
    // unchecks it. setValue checks it again, and the callback still runs with the unchanged value.
    connect(b, &QPushButton::clicked, this, [this, v = value] {
      setValue(v);
      if (onPick_) onPick_(v);
    });
    segmentsRow->addWidget(b);
    buttons_.emplace_back(value, b);
  }
  row->addLayout(segmentsRow, 1);
}

void VelmoraSegmentedPicker::setValue(const std::string& value) {
  // Works by value, not by position: two segments given the same value would both be checked.
  for (auto& [v, b] : buttons_) b->setChecked(v == value);
  markSelection();
}

// Fusion tells a checked push button from an unchecked one only by a slightly
// darker face, which a dark palette all but hides: the chosen segment takes
// the accent colour, muted while the picker is disabled.
void VelmoraSegmentedPicker::markSelection() {
  const QPalette base = palette();
  for (auto& [v, b] : buttons_) {
    if (!b->isChecked()) {
      // An empty palette drops the button's own colours, so it goes back to the inherited ones.
      b->setPalette(QPalette());
      continue;
    }
    QPalette marked = base;
    const QColor accent = base.color(QPalette::Active, QPalette::Highlight);
    const QColor face = base.color(QPalette::Disabled, QPalette::Button);
    // Halfway between the accent and the disabled button face, channel by channel: 0.2 and 0.8
    // give 0.5.
    QColor muted = QColor::fromRgbF((accent.redF() + face.redF()) / 2, (accent.greenF() + face.greenF()) / 2,
                                    (accent.blueF() + face.blueF()) / 2);
    // The inactive group gets the active colours too, so the choice stays marked when the window
    // loses focus.
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
      marked.setColor(group, QPalette::Button, accent);
      marked.setColor(group, QPalette::ButtonText, base.color(QPalette::Active, QPalette::HighlightedText));
    }
    marked.setColor(QPalette::Disabled, QPalette::Button, muted);
    QColor mutedText = base.color(QPalette::Active, QPalette::HighlightedText);
    mutedText.setAlphaF(0.7f);
    marked.setColor(QPalette::Disabled, QPalette::ButtonText, mutedText);
    b->setPalette(marked);
  }
}

void VelmoraSegmentedPicker::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // markSelection sets palettes on the child buttons only, so it raises no further palette event
  // on the picker and cannot loop.
  if (event->type() == QEvent::PaletteChange) markSelection();
}

std::string VelmoraSegmentedPicker::value() const {
  for (const auto& [v, b] : buttons_)
    if (b->isChecked()) return v;
  return {};
}

}  // namespace velmora
