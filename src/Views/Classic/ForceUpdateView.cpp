/*
 * Builds a translucent screen with a logo, a message and one button, and keeps it the only usable
 * part of its window. A press emits the view's signal and then asks the updater to check; the
 * updater's reply comes back through its finished signal and appears under the button. Blocking
 * works through an event filter on the whole application, installed when the view is shown and
 * removed when it is hidden or destroyed. The filter tells events apart by type, by window and by
 * whether the target lies inside this view.
 */
#include "Views/Classic/ForceUpdateView.h"

#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "App/SoftwareUpdateController.h"
#include "Utilities/VelmoraLogger.h"
#include "Views/Controls/VelmoraMirrorLogo.h"
#include "Views/Style/VelmoraAccessibility.h"
#include "Views/Style/VelmoraProminentButton.h"
#include "Views/Style/VelmoraTextStyle.h"

namespace velmora {

namespace {

// Names the event types the filter may swallow. Everything else, such as paint, resize and timer
// events, has to pass, or the covered widgets would stop updating.
bool isInput(QEvent::Type type) {
  switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::Shortcut:
    case QEvent::ShortcutOverride:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::ContextMenu: return true;
    default: return false;
  }
}

}  // namespace

ForceUpdateView::ForceUpdateView(QString message, SoftwareUpdater& updater, QWidget* parent)
    : QWidget(parent), updater_(&updater) {
  VelmoraAccessibility::set(this, "force-update", "Update Required");
  setAutoFillBackground(false);
  setFocusPolicy(Qt::StrongFocus);
  auto* column = new QVBoxLayout(this);
  column->setSpacing(24);
  column->setContentsMargins(0, 0, 0, 0);
  column->addStretch();

  logo_ = new QLabel(this);
  logo_->setFixedSize(80, 80);
  logo_->setAlignment(Qt::AlignCenter);
  const double dpr = devicePixelRatioF();
  // Scaled in device pixels so the logo stays sharp: at a ratio of 2 the image is fitted into 160
  // by 160, and setting the same ratio on the pixmap brings it back to 80 by 80 in layout units.
  QPixmap logo = QPixmap::fromImage(
      VelmoraMirrorLogo::logoImage().scaled(QSize(80, 80) * dpr, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  logo.setDevicePixelRatio(dpr);
  logo_->setPixmap(logo);
  VelmoraAccessibility::hide(logo_);
  column->addWidget(logo_, 0, Qt::AlignHCenter);

  auto* title = new QLabel("Update Required", this);
  title->setFont(textStyleFont(VelmoraTextStyle::largeTitle, QFont::Bold));
  title->setAlignment(Qt::AlignCenter);
  column->addWidget(title);

  message_ = new QLabel(this);
  message_->setObjectName("force-update-message");
  message_->setTextFormat(Qt::PlainText);  // the document's text, never markup
  message_->setFont(textStyleFont(VelmoraTextStyle::title3));
  message_->setForegroundRole(QPalette::PlaceholderText);
  message_->setAlignment(Qt::AlignCenter);
  message_->setWordWrap(true);
  message_->setContentsMargins(32, 0, 32, 0);
  column->addWidget(message_);

  updateNow_ = new QPushButton("Update Now", this);
  VelmoraAccessibility::set(updateNow_, "force-update-now", "Update Now");
  updateNow_->setFont(textStyleFont(VelmoraTextStyle::body));
  updateNow_->setMinimumHeight(38);
  makeProminent(updateNow_);
  auto* buttonRow = new QVBoxLayout;
  buttonRow->setContentsMargins(24, 0, 24, 0);
  buttonRow->addWidget(updateNow_);
  column->addLayout(buttonRow);

  answer_ = new QLabel(this);
  answer_->setObjectName("force-update-answer");
  answer_->setTextFormat(Qt::PlainText);
  answer_->setFont(textStyleFont(VelmoraTextStyle::callout));
  answer_->setAlignment(Qt::AlignCenter);
  answer_->setWordWrap(true);
  answer_->setContentsMargins(32, 0, 32, 0);
  // Stays hidden until the first answer arrives; updaterAnswer() reads this hidden state to tell
  // "no answer yet" from a text.
  answer_->hide();
  column->addWidget(answer_);
  column->addStretch();

  connect(updateNow_, &QPushButton::clicked, this, [this] {
    emit updateNowPressed();
    // updater_ is a QPointer, so it turns null if the updater is destroyed first, and the press
    // then only emits the signal.
    if (updater_) updater_->checkForUpdates();
  });
  connect(&updater, &SoftwareUpdater::checkFinished, this, [this](const QString& text) {
    answer_->setText(text);
    answer_->show();
  });
  setMessage(message);
}

ForceUpdateView::~ForceUpdateView() {
  // A view deleted while shown has not gone through hideEvent, so the filter is taken off here.
  if (filtering_) qApp->removeEventFilter(this);
}

void ForceUpdateView::setMessage(const QString& message) { message_->setText(message); }
QString ForceUpdateView::message() const { return message_->text(); }
// isHidden() reports the label's own hidden flag, so an answer is still returned while the view
// itself is not on screen.
QString ForceUpdateView::updaterAnswer() const { return answer_->isHidden() ? QString() : answer_->text(); }

void ForceUpdateView::paintEvent(QPaintEvent*) {
  // The thin material: the window's colour, mostly opaque, over what it covers.
  QPainter p(this);
  // Taken from the palette at each paint, so a changed window colour shows at the next repaint.
  QColor material = palette().color(QPalette::Window);
  material.setAlphaF(0.94);
  p.fillRect(rect(), material);
}

void ForceUpdateView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  VelmoraLogger::ui().info("[ForceUpdateView] app logo appeared asset=VelmoraLogo width=80 height=80");
  // Show events can repeat, so the flag pairs one installation with one removal.
  if (!filtering_) {
    qApp->installEventFilter(this);
    filtering_ = true;
  }
  updateNow_->setFocus();
}

void ForceUpdateView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (filtering_) {
    qApp->removeEventFilter(this);
    filtering_ = false;
  }
}

// Input meant for the rest of this window goes nowhere; other windows
// (a dialog the updater opens) keep theirs.
bool ForceUpdateView::eventFilter(QObject* watched, QEvent* event) {
  // Receivers that are not widgets, such as the native window object, must pass: Qt hands their
  // input on to widgets, where it is checked again. The test also makes the cast below valid.
  if (!isInput(event->type()) || !watched->isWidgetType()) return false;
  auto* target = static_cast<QWidget*>(watched);
  // Passes events for other windows, for this view and for its children, the button among them.
  if (target->window() != window() || target == this || isAncestorOf(target)) return false;
  // Focus that wandered off (Tab) comes back to the screen's button.
  if (event->type() == QEvent::KeyPress) updateNow_->setFocus();
  // Returning true ends delivery, so the covered widget never sees the event.
  return true;
}

}  // namespace velmora
