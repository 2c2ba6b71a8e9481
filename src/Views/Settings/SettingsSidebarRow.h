#pragma once

#include <QAbstractButton>
#include <functional>

#include "Views/Settings/SettingsPanel.h"

namespace velmora {

// One panel's row in the settings sidebar: symbol and title, on the accent
// colour when selected. Assistive tools see a button named by the panel's
// title, with its subtitle as hint, selected while its panel is shown.
class SettingsSidebarRow : public QAbstractButton {
  Q_OBJECT

 public:
  static constexpr double cornerRadius = 7;
  static constexpr int minimumHeight = 34;

  SettingsSidebarRow(SettingsPanel panel, bool isSelected, std::function<void()> action, QWidget* parent = nullptr);

  SettingsPanel panel() const { return panel_; }
  bool isSelected() const { return selected_; }
  void setSelected(bool selected);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  SettingsPanel panel_;
  bool selected_;
  std::function<void()> action_;
};

}  // namespace velmora
