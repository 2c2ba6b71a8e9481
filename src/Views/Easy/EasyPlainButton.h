#pragma once

#include <QAbstractButton>
#include <QColor>
#include <functional>

class QBoxLayout;

namespace velmora {

// A button without system chrome whose label is a row of child widgets;
// the whole rounded box takes the click, children never do.
class EasyPlainButton : public QAbstractButton {
  Q_OBJECT
 public:
  EasyPlainButton(Qt::Orientation orientation, QWidget* parent = nullptr);

  QBoxLayout* row() const { return row_; }
  void setBox(double radius, QColor fill, QColor stroke);
  // Identifier, label and tooltip in one call; the identifier also goes
  // into the accessible description, which AT-SPI clients can read.
  void setAccessibility(const QString& identifier, const QString& label, const QString& tooltip);
  // Children added later are made transparent to the mouse too.
  void addToRow(QWidget* widget, int stretch = 0, Qt::Alignment alignment = {});
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QBoxLayout* row_;
  // Over the row, so that a label that fills the box does not hide the focus ring.
  QWidget* ringLayer_ = nullptr;
  double radius_ = 0;
  QColor fill_ = Qt::transparent;
  QColor stroke_ = Qt::transparent;
};

}  // namespace velmora
