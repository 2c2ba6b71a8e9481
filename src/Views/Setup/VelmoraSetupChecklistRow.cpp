/*
 * Ties a check box, with an indented detail text below it, to the caller's getter and setter. A
 * toggle goes out through the setter, and refresh() then reads the getter back, so the box ends up
 * showing what the caller holds even when the caller did not take the change.
 */
#include "Views/Setup/VelmoraSetupChecklistRow.h"

#include <QCheckBox>
#include <QLabel>
#include <QStyle>
#include <QVBoxLayout>

#include "Views/Setup/VelmoraSetupTutorialPalette.h"
#include "Views/Setup/VelmoraSetupTutorialText.h"
#include "Views/Style/VelmoraAccessibility.h"
#include "Views/Style/VelmoraTextStyle.h"

namespace velmora {

VelmoraSetupChecklistRow::VelmoraSetupChecklistRow(VelmoraSetupChecklistItem item, Binding isOn, QWidget* parent)
    : QWidget(parent), item_(item), isOn_(std::move(isOn)) {
  const QString identifier = QString::fromStdString("setup-tutorial-check-" + toString(item));
  setObjectName(identifier + "-row");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  checkBox_ = new QCheckBox(QString::fromStdString(label(item)), this);
  checkBox_->setFont(textStyleFont(VelmoraTextStyle::headline, font()));
  VelmoraAccessibility::set(checkBox_, identifier, checkBox_->text());
  column->addWidget(checkBox_);
  auto* detailText =
      VelmoraSetupTutorialText::label(this, QString::fromStdString(detail(item)), VelmoraTextStyle::callout, true,
                                      VelmoraSetupTutorialPalette::secondaryText());
  // Under the label, past the box.
  const int indent =
      style()->pixelMetric(QStyle::PM_IndicatorWidth) + style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing);
  detailText->setContentsMargins(indent, 0, 0, 0);
  column->addWidget(detailText);
  refresh();
  connect(checkBox_, &QCheckBox::toggled, this, [this](bool on) {
    if (isOn_.set) isOn_.set(on);
    refresh();
  });
}

void VelmoraSetupChecklistRow::refresh() {
  // A missing getter counts as off, so ticking such a row is undone at once.
  const bool on = isOn_.get && isOn_.get();
  if (checkBox_->isChecked() == on) return;
  // Without the blocker, setChecked() would emit toggled and send the caller's own value back
  // through the setter.
  QSignalBlocker quiet(checkBox_);
  checkBox_->setChecked(on);
}

}  // namespace velmora
