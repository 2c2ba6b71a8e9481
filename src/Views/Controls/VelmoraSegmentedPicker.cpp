#include "Views/Controls/VelmoraSegmentedPicker.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "Views/Style/VelmoraAccessibility.h"
#include "Views/Style/VelmoraTextStyle.h"

namespace velmora {

VelmoraSegmentedPicker::VelmoraSegmentedPicker(const QString& title, const QString& identifier,
                                               std::vector<std::pair<std::string, QString>> segments,
                                               std::function<void(const std::string&)> onPick, QWidget* parent)
    : QWidget(parent), onPick_(std::move(onPick)) {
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
    auto* b = new QPushButton(text, this);
    b->setCheckable(true);
    b->setObjectName(identifier + "-" + QString::fromStdString(value));
    b->setAccessibleName(text);
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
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
      b->setPalette(QPalette());
      continue;
    }
    QPalette marked = base;
    const QColor accent = base.color(QPalette::Active, QPalette::Highlight);
    const QColor face = base.color(QPalette::Disabled, QPalette::Button);
    QColor muted = QColor::fromRgbF((accent.redF() + face.redF()) / 2, (accent.greenF() + face.greenF()) / 2,
                                    (accent.blueF() + face.blueF()) / 2);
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
  if (event->type() == QEvent::PaletteChange) markSelection();
}

std::string VelmoraSegmentedPicker::value() const {
  for (const auto& [v, b] : buttons_)
    if (b->isChecked()) return v;
  return {};
}

}  // namespace velmora
