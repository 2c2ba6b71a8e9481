#pragma once

#include <QWidget>

#include "Views/Settings/SettingsPanel.h"

namespace velmora {

// The green dot beside the detail header's title.
class SettingsActiveIndicator : public QWidget {
  Q_OBJECT

 public:
  explicit SettingsActiveIndicator(SettingsPanel panel, QWidget* parent = nullptr);
  void setPanel(SettingsPanel panel);
  QSize sizeHint() const override { return {8, 8}; }

 protected:
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  SettingsPanel panel_;
};

}  // namespace velmora
