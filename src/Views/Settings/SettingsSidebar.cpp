/*
 * A column of rows is built, one for each panel in SettingsPanels::allCases, under a spacer whose
 * height is the top inset. A click on a row first calls the owner's select function and then marks
 * the row through setSelectedPanel, which the owner may also call when the panel changes
 * elsewhere. selected_ and the rows' marks change together there.
 */
#include "Views/Settings/SettingsSidebar.h"

#include <QPainter>
#include <QShowEvent>
#include <QVBoxLayout>

#include "Utilities/VelmoraLogger.h"
#include "Views/Settings/SettingsBarMaterial.h"
#include "Views/Settings/SettingsLayout.h"
#include "Views/Settings/SettingsSidebarRow.h"
#include "Views/Style/VelmoraAccessibility.h"

namespace velmora {

SettingsSidebar::SettingsSidebar(SettingsPanel selectedPanel, double topInset,
                                 std::function<void(SettingsPanel)> select, QWidget* parent)
    : QWidget(parent), selected_(selectedPanel), topInset_(topInset), select_(std::move(select)) {
  setObjectName("settings-sidebar");
  setFixedWidth(int(SettingsLayout::sidebarWidth));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  spacer_ = new QWidget(this);
  spacer_->setFixedHeight(int(topInset));
  VelmoraAccessibility::hide(spacer_);
  column->addWidget(spacer_);
  auto* rows = new QVBoxLayout();
  rows->setContentsMargins(12, 0, 12, 0);
  rows->setSpacing(4);
  for (SettingsPanel panel : SettingsPanels::allCases()) {
    auto* row = new SettingsSidebarRow(
        panel, panel == selected_,
        [this, panel] {
          // Read before select_ runs, since the owner may call setSelectedPanel from inside it and
          // overwrite selected_; the log would then show the new panel twice.
          const SettingsPanel from = selected_;
          if (select_) select_(panel);
          // Repeats the mark if the owner has set it already; the row's setSelected then returns
          // early.
          setSelectedPanel(panel);
          VelmoraLogger::ui().info("[SettingsSidebar] selected from=%{public}s to=%{public}s", toString(from),
                                   toString(panel));
        },
        this);
    rows->addWidget(row);
    rows_.push_back(row);
  }
  column->addLayout(rows);
  column->addStretch(1);
}

void SettingsSidebar::setSelectedPanel(SettingsPanel panel) {
  selected_ = panel;
  for (SettingsSidebarRow* row : rows_) row->setSelected(row->panel() == panel);
}

void SettingsSidebar::setTopInset(double inset) {
  if (inset == topInset_) return;
  topInset_ = inset;
  // The fraction is dropped: an inset of 28.5 gives a spacer 28 high, while topInset_ keeps 28.5.
  spacer_->setFixedHeight(int(inset));
  VelmoraLogger::ui().info("[SettingsSidebar] topInset changed value=%f", inset);
}

SettingsSidebarRow* SettingsSidebar::row(SettingsPanel panel) const {
  for (SettingsSidebarRow* r : rows_)
    if (r->panel() == panel) return r;
  return nullptr;
}

void SettingsSidebar::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Spontaneous shows come from the window system, such as a restored window, and are not logged.
  if (event->spontaneous()) return;
  VelmoraLogger::ui().info("[SettingsSidebar] appeared layout=fixed items=%{public}s selected=%{public}s topInset=%f",
                           SettingsPanels::allLogNames(), toString(selected_), topInset_);
}

void SettingsSidebar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  SettingsBarMaterial::paint(painter, rect(), palette());
}

}  // namespace velmora
