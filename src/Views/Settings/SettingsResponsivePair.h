#pragma once

#include <QWidget>

class QGridLayout;

namespace velmora {

// A label and its control side by side (12 points apart, the control at
// least 140 points wide) when that fits the width, else the label over the
// control (8 points apart, the control at full width).
class SettingsResponsivePair : public QWidget {
  Q_OBJECT

 public:
  SettingsResponsivePair(QWidget* leading, QWidget* trailing, QWidget* parent = nullptr);
  bool isSideBySide() const { return sideBySide_; }
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void arrange(bool sideBySide);

  QWidget* leading_;
  QWidget* trailing_;
  QGridLayout* grid_;
  bool sideBySide_ = false;
  bool arranged_ = false;
};

}  // namespace velmora
