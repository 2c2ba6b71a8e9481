/*
 * Shows a card for the phase of the automatic Bluetooth connection and slides it up at its first
 * show. build() makes the content from state_, in the constructor and again for each differing
 * state, so a card or button pointer taken before such a setState() is stale after it. The slide,
 * a resize and a rebuild place the content through placeCard(), which reads the shared
 * slideOffset_. onScreen_ and departed_ pair one logged appearance with at most one logged
 * disappearance.
 */
#include "Views/Easy/EasyBluetoothAutoConnectOverlay.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "Utilities/VelmoraLogger.h"
#include "Views/Controls/ActivitySpinner.h"
#include "Views/Easy/EasyOverlayCard.h"
#include "Views/Easy/EasyOverlayTransition.h"
#include "Views/Easy/EasyPanelStyle.h"
#include "Views/Easy/EasyPlainButton.h"
#include "Views/Style/VelmoraAccessibility.h"
#include "Views/Style/VelmoraTextStyle.h"

namespace velmora {

using Phase = BluetoothAutoConnectOverlayPhase;

EasyNamedColor EasyBluetoothAutoConnectOverlay::accent(Phase phase) {
  switch (phase) {
    case Phase::connecting: return EasyNamedColor::blue;
    case Phase::connected: return EasyNamedColor::green;
    case Phase::failed:
    case Phase::setupRequired: return EasyNamedColor::orange;
  }
  // Reached only by a value outside the enum. With no default case, a compiler can warn when a new
  // phase is not handled here.
  return EasyNamedColor::blue;
}

const char* EasyBluetoothAutoConnectOverlay::indicatorSymbol(Phase phase) {
  switch (phase) {
    case Phase::connecting: return nullptr;
    case Phase::connected: return "checkmark.circle.fill";
    case Phase::failed: return "exclamationmark.triangle.fill";
    case Phase::setupRequired: return "play.rectangle.fill";
  }
  return nullptr;
}

EasyBluetoothAutoConnectOverlay::EasyBluetoothAutoConnectOverlay(BluetoothAutoConnectOverlayState state,
                                                                 std::function<void()> action, bool light,
                                                                 QWidget* parent)
    : QWidget(parent), state_(std::move(state)), action_(std::move(action)), light_(light) {
  setObjectName("easy-bluetooth-autoconnect-overlay");
  setAttribute(Qt::WA_NoSystemBackground);
  // Moving in from the bottom edge: the card starts below its place.
  slide_.setDuration(EasyOverlayTransition::durationMilliseconds);
  slide_.setEasingCurve(QEasingCurve::OutCubic);
  connect(&slide_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    slideOffset_ = v.toDouble();
    placeCard();
  });
  build();
}

// Logs the disappearance unless markDeparted() ran earlier. state_ is still alive in the
// destructor's body, so it can be described.
EasyBluetoothAutoConnectOverlay::~EasyBluetoothAutoConnectOverlay() { markDeparted(); }

void EasyBluetoothAutoConnectOverlay::build() {
  // content_ is either the card or the button around it, so this one delete removes the old card
  // too. On the first build it is null and nothing happens.
  delete content_;
  button_ = nullptr;
  const QColor accentColor = EasyPanelStyle::named(accent(state_.phase));
  card_ = new EasyOverlayCard({.horizontalPadding = 12,
                               .verticalPadding = 8,
                               .background = EasyPanelStyle::picturePlate(),
                               .cornerRadius = 8,
                               .border = EasyPanelStyle::withAlpha(accentColor, 0.35)});
  card_->setObjectName("easy-bluetooth-autoconnect-card");
  auto* row = new QHBoxLayout(card_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  if (const char* symbol = indicatorSymbol(state_.phase))
    row->addWidget(EasyPanelStyle::symbol(symbol, 14, accentColor, card_, 16), 0, Qt::AlignVCenter);
  else row->addWidget(new ActivitySpinner(16, card_), 0, Qt::AlignVCenter);
  // A narrow window wraps the words rather than cutting them.
  auto* column = new QVBoxLayout;
  column->setSpacing(2);
  column->addWidget(new EasyOverlayText(QString::fromStdString(state_.message),
                                        textStyleFont(VelmoraTextStyle::caption, QFont::DemiBold),
                                        EasyPanelStyle::picturePrimary(), 3, card_));
  column->addWidget(new EasyOverlayText(QString::fromStdString(state_.detail),
                                        textStyleFont(VelmoraTextStyle::caption2), EasyPanelStyle::pictureSecondary(),
                                        3, card_));
  row->addLayout(column);
  if (state_.phase == Phase::setupRequired) {
    auto* button = new EasyPlainButton(Qt::Horizontal, this);
    button->addToRow(card_);
    button->setAccessibility("easy-bluetooth-autoconnect-setup", "Complete setup tutorial", "Open setup tutorial");
    connect(button, &QAbstractButton::clicked, this, [this] {
      VelmoraLogger::easyMode().info("[BluetoothAutoConnectOverlay] setup action selected %{public}s",
                                     state_.diagnosticDescription());
      // An empty std::function would throw when called, so a missing action only leaves the log
      // line.
      if (action_) action_();
    });
    button_ = button;
    content_ = button;
  } else {
    // The card was made without a place in this widget; only the button case puts it into a button
    // instead.
    card_->setParent(this);
    // Clicks on a plain card do nothing.
    card_->setAttribute(Qt::WA_TransparentForMouseEvents);
    content_ = card_;
  }
  VelmoraAccessibility::set(this, objectName(), QString::fromStdString(state_.message), objectName());
  // A child added to a widget that is already visible stays hidden until shown, which matters for
  // each rebuild after the first show.
  content_->show();
  updateGeometry();
  placeCard();
}

void EasyBluetoothAutoConnectOverlay::setState(const BluetoothAutoConnectOverlayState& state) {
  // Besides the log line, this saves a rebuild, which would restart the spinner and the entrance.
  if (state == state_) return;
  state_ = state;
  // Before the first show no change is logged; the appearance line then carries the newest state.
  if (onScreen_)
    VelmoraLogger::easyMode().info("[BluetoothAutoConnectOverlay] changed %{public}s", state_.diagnosticDescription());
  // The slide is not restarted: new content takes the current slideOffset_, so a change in
  // mid-slide goes on from there.
  build();
  EasyOverlayTransition::enter(content_);
}

QSize EasyBluetoothAutoConnectOverlay::sizeHint() const { return content_ ? content_->sizeHint() : QSize(); }

void EasyBluetoothAutoConnectOverlay::placeCard() {
  if (!content_) return;
  const QSize hint = content_->sizeHint();
  // The content is centred and never wider than the overlay: in a width of 300, a hint of 200
  // gives x = 50, while a hint of 400 is cut to 300 at x = 0.
  const int w = std::min(hint.width(), width());
  content_->setGeometry((width() - w) / 2, int(slideOffset_), w, height());
}

void EasyBluetoothAutoConnectOverlay::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeCard();
}

void EasyBluetoothAutoConnectOverlay::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Show events also come after a mere hide. onScreen_ stays set through that, so neither the log
  // line nor the slide repeats, and a departed overlay does not enter again.
  if (onScreen_ || departed_) return;
  onScreen_ = true;
  VelmoraLogger::easyMode().info("[BluetoothAutoConnectOverlay] appeared %{public}s", state_.diagnosticDescription());
  // A hint height of 40 starts the content 52 below its place; the part beyond the overlay's
  // bottom edge is clipped.
  slide_.setStartValue(double(sizeHint().height() + 12));
  slide_.setEndValue(0.0);
  slide_.start();
  EasyOverlayTransition::enter(content_);
}

void EasyBluetoothAutoConnectOverlay::markDeparted() {
  if (departed_) return;
  // Set even if the overlay was never shown, so that a later show does not log an appearance with
  // no disappearance to follow.
  departed_ = true;
  if (!onScreen_) return;
  onScreen_ = false;
  VelmoraLogger::easyMode().info("[BluetoothAutoConnectOverlay] disappeared %{public}s",
                                 state_.diagnosticDescription());
}

}  // namespace velmora
