#pragma once

#include <QWidget>
#include <functional>
#include <vector>

#include "Views/Settings/SettingsPanel.h"

namespace velmora {

class SettingsSidebarRow;

// The regular layout's fixed 240-point column of panel rows, on the bar
// material. `select` is the binding's write: it sets the page's panel.
class SettingsSidebar : public QWidget {
  Q_OBJECT

 public:
  SettingsSidebar(SettingsPanel selectedPanel, double topInset, std::function<void(SettingsPanel)> select,
                  QWidget* parent = nullptr);

  // The binding's read side: the page tells the sidebar its panel.
  void setSelectedPanel(SettingsPanel panel);
  SettingsPanel selectedPanel() const { return selected_; }
  void setTopInset(double inset);
  double topInset() const { return topInset_; }
  SettingsSidebarRow* row(SettingsPanel panel) const;

 protected:
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  SettingsPanel selected_;
  double topInset_;
  std::function<void(SettingsPanel)> select_;
  QWidget* spacer_;
  std::vector<SettingsSidebarRow*> rows_;
};

}  // namespace velmora
