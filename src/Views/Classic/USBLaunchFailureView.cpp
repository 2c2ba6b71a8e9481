/*
 * Shows an error text above a row with an optional fix button and a Retry button. The constructor
 * builds both buttons once and forwards their clicks as signals; setFailure() then changes only
 * the text and the fix button's label and visibility. The failure is not stored apart from the
 * widgets: message() and fixLabel() read it back from them.
 */
#include "Views/Classic/USBLaunchFailureView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "Views/Style/VelmoraAccessibility.h"
#include "Views/Style/VelmoraProminentButton.h"
#include "Views/Style/VelmoraTextStyle.h"

namespace velmora {

USBLaunchFailureView::USBLaunchFailureView(QWidget* parent) : QWidget(parent) {
  setObjectName("usb-error-block");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  message_ = new QLabel(this);
  message_->setObjectName("usb-error-message");
  message_->setFont(textStyleFont(VelmoraTextStyle::caption));
  message_->setWordWrap(true);
  message_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // Only the label's own copy of the palette is changed, so the buttons keep their colours.
  QPalette red = message_->palette();
  red.setColor(QPalette::WindowText, QColor(255, 59, 48));
  message_->setPalette(red);
  column->addWidget(message_);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  fix_ = new QPushButton(this);
  retry_ = new QPushButton("Retry", this);
  VelmoraAccessibility::set(retry_, "usb-retry-button", "Retry");
  fix_->setObjectName("usb-error-fix-button");
  for (QPushButton* b : {fix_, retry_}) {
    b->setMinimumHeight(32);
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    buttons->addWidget(b);
  }
  makeProminent(retry_);
  column->addLayout(buttons);
  column->addStretch();
  connect(retry_, &QPushButton::clicked, this, &USBLaunchFailureView::retryPressed);
  connect(fix_, &QPushButton::clicked, this, &USBLaunchFailureView::fixPressed);
  // Begins with an empty message and the fix button hidden.
  setFailure({});
}

void USBLaunchFailureView::setFailure(const QString& message, const std::optional<QString>& fixLabel) {
  // Shown verbatim: no rich text from a tool's error reaches the label.
  message_->setTextFormat(Qt::PlainText);
  message_->setText(message);
  fix_->setVisible(fixLabel.has_value());
  if (fixLabel) {
    fix_->setText(*fixLabel);
    fix_->setAccessibleName(*fixLabel);
  }
}

QString USBLaunchFailureView::message() const { return message_->text(); }

std::optional<QString> USBLaunchFailureView::fixLabel() const {
  // isHidden() tells whether the button itself was hidden, so the answer holds even while the
  // window is not shown. A hidden button keeps its old text, which must not be returned.
  if (fix_->isHidden()) return std::nullopt;
  return fix_->text();
}

}  // namespace velmora
