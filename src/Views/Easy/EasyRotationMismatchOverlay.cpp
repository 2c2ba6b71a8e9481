/*
 * Builds a warning card as one row: a symbol, a column of three texts and a dismiss button. The
 * constructor lays out empty texts once, and setWarning() fills them, both at first and for later
 * warnings. Dismissing only calls the stored function; the card does not hide itself.
 */
#include "Views/Easy/EasyRotationMismatchOverlay.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "Views/Easy/EasyPanelStyle.h"
#include "Views/Easy/EasyPlainButton.h"
#include "Views/Style/VelmoraAccessibility.h"
#include "Views/Style/VelmoraTextStyle.h"

namespace velmora {

// Title and message are joined as one sentence pair, so "Rotated" and "Check the mouse" read
// "Rotated. Check the mouse". The detail line is left out.
QString EasyRotationMismatchOverlay::accessibilityLabel(const EasyRotationMismatchWarning& w) {
  return QString::fromStdString(w.title) + ". " + QString::fromStdString(w.message);
}

// The scheme flag is ignored: the colours used here are picked without it and so are the same in
// both schemes.
EasyRotationMismatchOverlay::EasyRotationMismatchOverlay(EasyRotationMismatchWarning warning,
                                                         std::function<void()> onDismiss, bool /*light*/,
                                                         QWidget* parent)
    : EasyOverlayCard({.horizontalPadding = 12,
                       .verticalPadding = 12,
                       .background = EasyPanelStyle::picturePlate(EasyPanelStyle::orange(), 0.14),
                       .cornerRadius = 8,
                       .border = EasyPanelStyle::withAlpha(EasyPanelStyle::orange(), 0.45)},
                      parent) {
  setObjectName("easy-rotation-warning");
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  row->addWidget(EasyPanelStyle::symbol("exclamationmark.triangle.fill", 15, EasyPanelStyle::orange(), this, 18), 0,
                 Qt::AlignTop);
  auto* column = new QVBoxLayout;
  column->setSpacing(4);
  title_ = new EasyOverlayText({}, textStyleFont(VelmoraTextStyle::subheadline, QFont::DemiBold),
                               EasyPanelStyle::picturePrimary(), 1, this);
  message_ =
      new EasyOverlayText({}, textStyleFont(VelmoraTextStyle::caption), EasyPanelStyle::pictureSecondary(), 2, this);
  detail_ = new EasyOverlayText({}, monospacedFont(textStyleFont(VelmoraTextStyle::caption2)),
                                EasyPanelStyle::pictureSecondary(), 1, this);
  for (QWidget* text : {static_cast<QWidget*>(title_), static_cast<QWidget*>(message_), static_cast<QWidget*>(detail_)})
    column->addWidget(text);
  // The stretch gives the texts the spare width, which keeps the dismiss button at the right edge.
  row->addLayout(column, 1);
  auto* dismiss = new EasyPlainButton(Qt::Horizontal, this);
  dismiss->addToRow(EasyPanelStyle::symbol("xmark.circle.fill", 15, EasyPanelStyle::pictureSecondary(), dismiss, 22));
  dismiss->setFixedSize(22, 22);
  dismiss->setAccessibility("easy-rotation-warning-dismiss", "Dismiss rotation warning", "Dismiss rotation warning");
  // The member is read at the time of the click, so this one connection also serves functions set
  // later. An empty function makes the click do nothing.
  connect(dismiss, &QAbstractButton::clicked, this, [this] {
    if (onDismiss_) onDismiss_();
  });
  dismiss_ = dismiss;
  row->addWidget(dismiss_, 0, Qt::AlignTop);
  // Comes last because it writes to the three texts, which must exist by then.
  setWarning(std::move(warning), std::move(onDismiss));
}

// Warning and function are replaced together, so a click never runs the function of an earlier
// warning.
void EasyRotationMismatchOverlay::setWarning(EasyRotationMismatchWarning warning, std::function<void()> onDismiss) {
  warning_ = std::move(warning);
  onDismiss_ = std::move(onDismiss);
  // Read from the member, as the parameter has been moved from.
  title_->setFullText(QString::fromStdString(warning_.title));
  message_->setFullText(QString::fromStdString(warning_.message));
  detail_->setFullText(QString::fromStdString(warning_.detail));
  VelmoraAccessibility::set(this, objectName(), accessibilityLabel(warning_));
}

}  // namespace velmora
