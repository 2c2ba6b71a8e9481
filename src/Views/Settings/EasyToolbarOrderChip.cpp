/*
 * Draws one toolbar command as a chip that can be dragged and that also accepts drops at its own
 * position. A left press is remembered, and enough movement turns it into a drag carrying the
 * command's raw value as text. The chip keeps no drop state: it reports enter, leave and drop to
 * the editor with its target, and asks the editor when painting whether it is the highlighted one.
 * The editor must therefore outlive the chip.
 */
#include "Views/Settings/EasyToolbarOrderChip.h"

#include <QApplication>
#include <QDrag>
#include <QDragEnterEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "Views/Settings/EasyToolbarOrderSettingsView.h"
#include "Views/Style/VelmoraAccessibility.h"
#include "Views/Style/VelmoraSymbols.h"

namespace velmora {

EasyToolbarOrderChip::EasyToolbarOrderChip(EasyToolbarOrderSettingsView* editor, EasyToolbarDropTarget target,
                                           QWidget* parent)
    : QAbstractButton(parent), editor_(editor), target_(target) {
  const QString title = QString::fromStdString(EasyToolbarCommands::title(command()));
  VelmoraAccessibility::set(this,
                            "settings-toolbar-chip-" + QString::fromStdString(EasyToolbarCommands::rawValue(command())),
                            title, {}, title);
  setText(title);
  setAcceptDrops(true);
  setFocusPolicy(Qt::NoFocus);
  setFixedSize(width, height);
}

bool EasyToolbarOrderChip::isTargeted() const { return editor_->targetedDrop() == target_; }

// Works from its arguments alone, so the widget and the drag picture share the same drawing.
void EasyToolbarOrderChip::paintChip(QPainter& painter, const QRect& rect, EasyToolbarCommand command, bool targeted,
                                     const QPalette& palette, const QFont& font) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  // The half-pixel inset centres the 1-wide border on whole pixels, so it stays sharp and inside
  // the rectangle.
  shape.addRoundedRect(QRectF(rect).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
  QColor accent = palette.color(QPalette::Highlight);
  QColor fill = accent;
  fill.setAlphaF(0.16f);
  painter.fillPath(shape, targeted ? fill : palette.color(QPalette::Button));
  QColor border = palette.color(QPalette::PlaceholderText);
  border.setAlphaF(0.18f);
  painter.strokePath(shape, QPen(targeted ? accent : border, 1));
  // Symbol in a 28 x 24 frame, the title under it in an 82 x 28 frame.
  const QRectF symbol(rect.center().x() - 14.0, rect.top() + 7.0, 28, 24);
  // The inset leaves 18 x 18 for the symbol. With the chip's top at 0, the frame spans 7 to 31 and
  // the title starts at 36.
  VelmoraSymbols::paint(painter, symbol.adjusted(5, 3, -5, -3), EasyToolbarCommands::systemImage(command),
                        palette.color(QPalette::WindowText));
  QFont small = font;
  small.setPointSizeF(font.pointSizeF() * 0.85);
  painter.setFont(small);
  painter.setPen(palette.color(QPalette::WindowText));
  const QRectF title(rect.center().x() - 41.0, symbol.bottom() + 5, 82, 28);
  painter.drawText(title, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap,
                   QString::fromStdString(EasyToolbarCommands::title(command)));
  painter.restore();
}

void EasyToolbarOrderChip::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paintChip(painter, rect(), command(), isTargeted(), palette(), font());
}

// A left press isn't passed to the base class, so the button never goes down and a mouse click
// emits no clicked signal. Other buttons keep the default handling.
void EasyToolbarOrderChip::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QAbstractButton::mousePressEvent(event);
  pressed_ = true;
  pressedAt_ = event->position().toPoint();
}

void EasyToolbarOrderChip::mouseReleaseEvent(QMouseEvent* event) {
  pressed_ = false;
  event->accept();
}

void EasyToolbarOrderChip::mouseMoveEvent(QMouseEvent* event) {
  // The distance is the sum of both axes: with a threshold of 10, a move of 6 across and 3 down is
  // still no drag, while 6 and 4 is.
  if (!pressed_ || (event->position().toPoint() - pressedAt_).manhattanLength() < QApplication::startDragDistance())
    return;
  // Cleared before the drag begins, because the release that ends a drag may not reach this widget
  // and a stale press would start another drag on the next move.
  pressed_ = false;
  auto* data = new QMimeData;
  data->setText(QString::fromStdString(EasyToolbarCommands::rawValue(command())));
  auto* drag = new QDrag(this);
  drag->setMimeData(data);
  // Allocated in device pixels and then given the ratio, so paintChip() can draw in logical
  // coordinates and the picture stays sharp on dense screens.
  QPixmap preview(size() * devicePixelRatioF());
  preview.setDevicePixelRatio(devicePixelRatioF());
  // A new pixmap has undefined content, which would show outside the rounded corners.
  preview.fill(Qt::transparent);
  {
    // The block ends the painter before the pixmap is handed to the drag.
    QPainter painter(&preview);
    paintChip(painter, rect(), command(), false, palette(), font());
  }
  drag->setPixmap(preview);
  // Keeps the picture under the pointer at the point where the chip was gripped.
  drag->setHotSpot(pressedAt_);
  // The rows are drawn again only after the drag, so this chip outlives it.
  EasyToolbarOrderSettingsView* editor = editor_;
  // exec() returns only when the drag ends, so these two calls bracket it whether it was dropped
  // or cancelled.
  editor->dragStarted();
  drag->exec(Qt::MoveAction);
  editor->dragFinished();
}

void EasyToolbarOrderChip::dragEnterEvent(QDragEnterEvent* event) {
  // Accepted whatever the data holds, since Qt sends move and drop events only after an accepted
  // enter. The editor judges the content at the drop.
  event->acceptProposedAction();
  editor_->dragEntered(target_);
}

void EasyToolbarOrderChip::dragMoveEvent(QDragMoveEvent* event) { event->acceptProposedAction(); }

void EasyToolbarOrderChip::dragLeaveEvent(QDragLeaveEvent*) { editor_->dragLeft(target_); }

void EasyToolbarOrderChip::dropEvent(QDropEvent* event) {
  // Acceptance follows the editor's answer, so a refused drop is reported to the drag's source as
  // not carried out.
  if (editor_->dropped(target_, event)) event->acceptProposedAction();
  else event->ignore();
}

}  // namespace velmora
