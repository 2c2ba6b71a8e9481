#pragma once

#include <QWidget>

#include "Views/Settings/SettingsPanel.h"

class QLabel;

namespace velmora {

class SettingsActiveIndicator;

// The selected panel's heading: its symbol on an accent tile, its title with
// the active indicator, and its subtitle. The regular form's title keeps one
// line, shrinking to 0.78 of its size before it is cut; the compact form's
// title takes up to two lines.
class SettingsDetailHeader : public QWidget {
  Q_OBJECT

 public:
  static constexpr double minimumTitleScale = 0.78;

  SettingsDetailHeader(SettingsPanel panel, bool isCompact, QWidget* parent = nullptr);

  void setPanel(SettingsPanel panel);
  SettingsPanel panel() const { return panel_; }
  bool isCompact() const { return compact_; }
  QLabel* titleLabel() const { return title_; }
  // The scale of the title's font that the available width leaves, 0.78 ... 1.
  static double titleScale(double available, double naturalWidth);

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void fitTitle();

  SettingsPanel panel_;
  bool compact_;
  QWidget* tile_;
  QLabel* title_;
  QLabel* subtitle_;
  SettingsActiveIndicator* indicator_;
  QFont titleFont_;
};

}  // namespace velmora
