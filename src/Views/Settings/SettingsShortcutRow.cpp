/*
 * Two labels share a grid, side by side or stacked. The constructor starts wide; each resizeEvent
 * measures the description on one line and passes the verdict of fitsWide to arrange, which
 * rebuilds the grid only when the form changes.
 */
#include "Views/Settings/SettingsShortcutRow.h"

#include <QFontMetrics>
#include <QGridLayout>
#include <QLabel>
#include <QResizeEvent>

namespace velmora {

SettingsShortcutRow::SettingsShortcutRow(QLabel* keys, QLabel* description, QWidget* parent)
    : QWidget(parent), keys_(keys), description_(description) {
  keys_->setParent(this);
  description_->setParent(this);
  grid_ = new QGridLayout(this);
  grid_->setContentsMargins(0, 0, 0, 0);
  arrange(true);
}

// The description is left out of the minimum width, so the row can narrow to the stacked form.
QSize SettingsShortcutRow::minimumSizeHint() const {
  return {std::max(keys_->sizeHint().width(), 60), QWidget::minimumSizeHint().height()};
}

void SettingsShortcutRow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Measured from the text, because the label's own hint changes with word wrap. A 200-wide
  // description needs 132 + 12 + 200 = 344.
  const int descriptionWidth = QFontMetrics(description_->font()).horizontalAdvance(description_->text());
  arrange(fitsWide(event->size().width(), descriptionWidth));
}

void SettingsShortcutRow::arrange(bool wide) {
  if (arranged_ && wide == wide_) return;
  arranged_ = true;
  wide_ = wide;
  grid_->removeWidget(keys_);
  grid_->removeWidget(description_);
  if (wide) {
    keys_->setFixedWidth(keysWidth);
    description_->setWordWrap(false);
    description_->setMaximumHeight(QWIDGETSIZE_MAX);
    grid_->setHorizontalSpacing(wideSpacing);
    grid_->setVerticalSpacing(0);
    grid_->addWidget(keys_, 0, 0, Qt::AlignLeft | Qt::AlignVCenter);
    grid_->addWidget(description_, 0, 1, Qt::AlignVCenter);
    grid_->setColumnStretch(0, 0);
    grid_->setColumnStretch(1, 1);
  } else {
    // setFixedWidth pinned both limits, so both have to be released.
    keys_->setMinimumWidth(0);
    keys_->setMaximumWidth(QWIDGETSIZE_MAX);
    description_->setWordWrap(true);
    // Two lines plus 2 spare: a line spacing of 17 gives 36.
    description_->setMaximumHeight(QFontMetrics(description_->font()).lineSpacing() * 2 + 2);
    grid_->setVerticalSpacing(narrowSpacing);
    grid_->addWidget(keys_, 0, 0, Qt::AlignLeft);
    grid_->addWidget(description_, 1, 0);
    grid_->setColumnStretch(0, 1);
    grid_->setColumnStretch(1, 0);
  }
  updateGeometry();
}

}  // namespace velmora
