/*
 * Draws a small green circle that names its settings panel to assistive tools and logs when it is
 * shown.
 */
#include "Views/Settings/SettingsActiveIndicator.h"

#include <QPainter>
#include <QShowEvent>

#include "Utilities/VelmoraLogger.h"
#include "Views/Style/VelmoraAccessibility.h"

namespace velmora {

SettingsActiveIndicator::SettingsActiveIndicator(SettingsPanel panel, QWidget* parent)
    : QWidget(parent), panel_(panel) {
  setFixedSize(8, 8);
  setObjectName("settings-active-indicator");
  setToolTip("Active settings panel");
  // Called for the accessible name, which is built only there.
  setPanel(panel);
}

void SettingsActiveIndicator::setPanel(SettingsPanel panel) {
  panel_ = panel;
  const auto& title = SettingsPanels::info(panel).title;
  // The title is passed with its length, so it need not end in a null character.
  setAccessibleName("Active settings panel for " + QString::fromUtf8(title.data(), qsizetype(title.size())));
}

void SettingsActiveIndicator::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Shows caused by the window system, such as restoring the window, are not logged.
  if (event->spontaneous()) return;
  VelmoraLogger::ui().info("[SettingsActiveIndicator] visible panel=%{public}s", toString(panel_));
}

void SettingsActiveIndicator::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0x34, 0xC7, 0x59));
  painter.drawEllipse(QRectF(rect()));
}

}  // namespace velmora
