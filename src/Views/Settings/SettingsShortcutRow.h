#pragma once

#include <QWidget>

class QGridLayout;
class QLabel;

namespace velmora {

// One row of the shortcut list: the keys in a 132-point column beside their
// description when the whole description fits on the line, else the keys
// over the description (at most two lines). Only the width decides.
class SettingsShortcutRow : public QWidget {
  Q_OBJECT

 public:
  static constexpr int keysWidth = 132, wideSpacing = 12, narrowSpacing = 3;

  SettingsShortcutRow(QLabel* keys, QLabel* description, QWidget* parent = nullptr);
  bool isWide() const { return wide_; }
  static bool fitsWide(int width, int descriptionWidth) { return keysWidth + wideSpacing + descriptionWidth <= width; }
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void arrange(bool wide);

  QLabel* keys_;
  QLabel* description_;
  QGridLayout* grid_;
  bool wide_ = true;
  bool arranged_ = false;
};

}  // namespace velmora
