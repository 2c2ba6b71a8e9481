/*
 * Two widgets share one grid that puts them side by side or stacks them. The constructor adopts
 * both and starts side by side; after that resizeEvent asks SettingsLayout whether the new width
 * suits the leading widget's size hint, and arrange rebuilds the grid when the answer changes. The
 * minimum size reported is that of the stacked form, so a parent layout can shrink the pair far
 * enough for it to stack.
 */
#include "Views/Settings/SettingsResponsivePair.h"

#include <QGridLayout>
#include <QResizeEvent>

#include "Views/Settings/SettingsLayout.h"

namespace velmora {

SettingsResponsivePair::SettingsResponsivePair(QWidget* leading, QWidget* trailing, QWidget* parent)
    : QWidget(parent), leading_(leading), trailing_(trailing), grid_(new QGridLayout(this)) {
  grid_->setContentsMargins(0, 0, 0, 0);
  // The side-by-side form must not hold the pair wider than its stacked form needs.
  grid_->setSizeConstraint(QLayout::SetNoConstraint);
  leading_->setParent(this);
  trailing_->setParent(this);
  leading_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  trailing_->setMinimumWidth(int(SettingsLayout::responsivePairMinimumTrailing));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  arrange(true);
}

// Sized for the stack: a leading hint of 90x16 and a trailing one of 60x22 give 140x46, 8 being
// the stacked gap.
QSize SettingsResponsivePair::minimumSizeHint() const {
  const QSize lead = leading_->minimumSizeHint(), trail = trailing_->minimumSizeHint();
  return {std::max(lead.width(), int(SettingsLayout::responsivePairMinimumTrailing)),
          lead.height() + 8 + trail.height()};
}

void SettingsResponsivePair::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  arrange(SettingsLayout::responsivePairFitsSideBySide(event->size().width(), leading_->sizeHint().width()));
}

void SettingsResponsivePair::arrange(bool sideBySide) {
  if (arranged_ && sideBySide == sideBySide_) return;
  arranged_ = true;
  sideBySide_ = sideBySide;
  grid_->removeWidget(leading_);
  grid_->removeWidget(trailing_);
  // Both stretches are cleared first, since the grid keeps the last form's stretch and an emptied
  // column would go on taking width.
  grid_->setColumnStretch(0, 0);
  grid_->setColumnStretch(1, 0);
  if (sideBySide) {
    grid_->setHorizontalSpacing(12);
    grid_->setVerticalSpacing(0);
    grid_->addWidget(leading_, 0, 0, Qt::AlignVCenter);
    grid_->addWidget(trailing_, 0, 1, Qt::AlignVCenter);
    grid_->setColumnStretch(1, 1);
  } else {
    grid_->setVerticalSpacing(8);
    grid_->addWidget(leading_, 0, 0, Qt::AlignLeft);
    grid_->addWidget(trailing_, 1, 0);
    grid_->setColumnStretch(0, 1);
  }
  updateGeometry();
}

}  // namespace velmora
