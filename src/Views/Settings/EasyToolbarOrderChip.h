#pragma once

#include <QAbstractButton>
#include <QPoint>

#include "App/EasyToolbarCommand.h"
#include "Views/Settings/EasyToolbarDropTarget.h"

namespace velmora {

class EasyToolbarOrderSettingsView;

// One command of the toolbar order editor: its symbol over its title. It
// can be dragged (the payload is its raw value as plain text) and is a drop
// zone that places the dropped command before it. Assistive tools see a
// button named by the command's title.
class EasyToolbarOrderChip : public QAbstractButton {
  Q_OBJECT

 public:
  static constexpr int width = 94, height = 71;

  EasyToolbarOrderChip(EasyToolbarOrderSettingsView* editor, EasyToolbarDropTarget target, QWidget* parent);

  EasyToolbarCommand command() const { return *target_.command; }
  const EasyToolbarDropTarget& target() const { return target_; }
  bool isTargeted() const;
  QSize sizeHint() const override { return {width, height}; }

  // The chip drawn as it is, for the drag preview and the screenshots.
  static void paintChip(QPainter& painter, const QRect& rect, EasyToolbarCommand command, bool targeted,
                        const QPalette& palette, const QFont& font);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  EasyToolbarOrderSettingsView* editor_;
  EasyToolbarDropTarget target_;
  QPoint pressedAt_;
  bool pressed_ = false;
};

}  // namespace velmora
