#pragma once

#include <QToolButton>
#include <functional>

#include "Views/Settings/SettingsPanel.h"

namespace velmora {

// The compact layout's menu of panels: a 44-point face showing the selected
// panel, opening a menu of all seven. Assistive tools see "Settings
// section" with the selected panel's title as its value.
class SettingsCompactPanelPicker : public QToolButton {
  Q_OBJECT

 public:
  static constexpr int faceHeight = 44;

  SettingsCompactPanelPicker(SettingsPanel selectedPanel, std::function<void(SettingsPanel)> select,
                             QWidget* parent = nullptr);

  void setSelectedPanel(SettingsPanel panel);
  SettingsPanel selectedPanel() const { return selected_; }
  // Chooses a menu item, as a click on it does.
  void choose(SettingsPanel panel);
  QSize sizeHint() const override;

 protected:
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  SettingsPanel selected_;
  std::function<void(SettingsPanel)> select_;
};

}  // namespace velmora
