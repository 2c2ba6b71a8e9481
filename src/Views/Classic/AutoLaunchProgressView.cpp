/*
 * Shows how a USB launch is getting on, as a checklist with optional advice, build details, trust
 * card and clock. The constructor creates the widgets once, all hidden or shown later by
 * rebuild(), which reads the manager's current values and pushes them into the labels. Four
 * manager signals lead to rebuild(), and so does a one-second ticker that first updates
 * elapsedSeconds_. The ticker runs between showEvent() and hideEvent(). User input goes the other
 * way: Check Again calls the manager, Cancel emits a signal and then runs the owner's callback.
 */
#include "Views/Classic/AutoLaunchProgressView.h"

#include <QFontDatabase>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QVBoxLayout>
#include <cstdio>

#include "Views/Controls/ActivitySpinner.h"
#include "Views/Style/VelmoraAccessibility.h"
#include "Views/Style/VelmoraProminentButton.h"
#include "Views/Style/VelmoraSymbols.h"
#include "Views/Style/VelmoraTextStyle.h"

namespace velmora {

namespace {

using Kind = AutoLaunchManager::LaunchPhase::Kind;

const QColor green(52, 199, 89), orange(255, 149, 0);

// Scales the alpha the palette already has instead of replacing it, so a translucent placeholder
// colour stays proportionally lighter: alpha 0.5 with opacity 0.7 gives 0.35.
QColor secondary(const QPalette& palette, double opacity = 1) {
  QColor c = palette.color(QPalette::PlaceholderText);
  c.setAlphaF(c.alphaF() * opacity);
  return c;
}

// Changes one role in a copy of the label's palette, so its other colours stay as they were.
// QLabel draws plain text with WindowText.
void setInk(QLabel* label, const QColor& color) {
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, color);
  label->setPalette(p);
}

QLabel* text(const QString& value, VelmoraTextStyle style, QWidget* parent) {
  auto* label = new QLabel(value, parent);
  label->setFont(textStyleFont(style));
  return label;
}

QLabel* symbol(std::string_view name, int size, const QColor& color, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setFixedSize(size, size);
  label->setAlignment(Qt::AlignCenter);
  // The pixmap is rendered for the parent's pixel ratio, so the symbol stays sharp on high-density
  // screens.
  label->setPixmap(VelmoraSymbols::pixmap(name, size, color, parent->devicePixelRatioF()));
  return label;
}

// The one line of build activity, shortened in the middle when too long.
class MiddleElidedLabel : public QLabel {
 public:
  using QLabel::QLabel;
  // A minimum width of 0 lets the layout squeeze the label; with QLabel's own hint a long line of
  // build output would force the whole panel wider.
  QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setPen(palette().color(QPalette::WindowText));
    p.setFont(font());
    // Elision is worked out at paint time from the current width, so a resize needs no extra
    // handling and text() keeps the full line. Inside this class text() is QLabel's getter, not
    // the helper above.
    p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, fontMetrics().elidedText(text(), Qt::ElideMiddle, width()));
  }
};

// The trust card's plate: the accent colour at 8 % opacity, 10-point corners.
class TintedCard : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The accent is read from the palette on each paint, so the plate follows a palette change.
    QColor fill = palette().color(QPalette::Highlight);
    fill.setAlphaF(0.08);
    QPainterPath plate;
    plate.addRoundedRect(QRectF(rect()), 10, 10);
    p.fillPath(plate, fill);
  }
};

// Items that come and go fade in over 0.3 s.
void fadeIn(QWidget* widget) {
  // setGraphicsEffect() hands the effect to the widget, which deletes it when it is replaced or
  // cleared. The animation is a child of the widget, so it cannot outlive it.
  auto* effect = new QGraphicsOpacityEffect(widget);
  widget->setGraphicsEffect(effect);
  auto* animation = new QPropertyAnimation(effect, "opacity", widget);
  animation->setDuration(300);
  animation->setEasingCurve(QEasingCurve::InOutQuad);
  animation->setStartValue(0.0);
  animation->setEndValue(1.0);
  // The effect only stands in for the animation; without it the widget
  // paints as usual.
  QObject::connect(animation, &QPropertyAnimation::finished, widget, [widget] { widget->setGraphicsEffect(nullptr); });
  animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// Returns early when nothing changes, because rebuild() calls this at least once a second and
// would otherwise restart the fade each time. isVisibleTo() compares against the widget's own show
// or hide state even while the window is hidden, and a fade runs only if the window is already on
// screen.
void setShown(QWidget* widget, bool shown) {
  if (widget->isVisibleTo(widget->parentWidget()) == shown) return;
  widget->setVisible(shown);
  if (shown && widget->window()->isVisible()) fadeIn(widget);
}

QLabel* elapsedLabel(QWidget* parent) {
  auto* label = new QLabel(parent);
  // A fixed-pitch font keeps the line from shifting sideways as the digits change.
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPixelSize(textStyleMetrics(VelmoraTextStyle::caption2).pixelSize);
  label->setFont(font);
  setInk(label, secondary(parent->palette(), 0.7));
  return label;
}

}  // namespace

// Turns a phase into the index of the row in progress. buildingWDA gives 2, so rows 0 and 1 are
// done, row 2 spins and rows 3 and 4 wait. Idle shares 0 with detection, so the first row already
// spins before the manager reports anything. The value 5 lies one past the last index, which makes
// all rows count as done.
int AutoLaunchProgressView::currentStep(const AutoLaunchManager::LaunchPhase& phase) {
  switch (phase.kind) {
    case Kind::idle:
    case Kind::detectingDevice: return 0;
    case Kind::startingTunnel: return 1;
    case Kind::buildingWDA: return 2;
    case Kind::launchingWDA: return 3;
    case Kind::waitingForWDA: return 4;
    case Kind::ready:
    case Kind::externallyManaged: return 5;
    case Kind::failed: return -1;
  }
  // Reached only for a value outside the enum; it is then drawn like a failure.
  return -1;
}

// A negative step leaves all rows pending; with step 5 even the last row, index 4, is below the
// step and therefore done.
AutoLaunchProgressView::RowState AutoLaunchProgressView::rowState(int index, int step) {
  if (step < 0) return RowState::pending;
  if (index < step) return RowState::done;
  return index == step ? RowState::active : RowState::pending;
}

// Seconds are padded to two digits once minutes appear: 125 gives 125 / 60 = 2 and 125 % 60 = 5,
// hence "2:05 elapsed".
QString AutoLaunchProgressView::formattedElapsed(int s) {
  if (s < 60) return QString::number(s % 60) + "s elapsed";
  char text[48];
  std::snprintf(text, sizeof text, "%d:%02d elapsed", s / 60, s % 60);
  return QString::fromLatin1(text);
}

// startTime_ reads the clock through the member time_, because the parameter has been moved from
// by then. This relies on time_ being declared before startTime_, since members initialise in
// declaration order. The time source must not be null.
AutoLaunchProgressView::AutoLaunchProgressView(AutoLaunchManager& autoLauncher, std::function<void()> onCancel,
                                               std::shared_ptr<TimeSource> time, QWidget* parent)
    : QWidget(parent),
      autoLauncher_(autoLauncher),
      onCancel_(std::move(onCancel)),
      time_(std::move(time)),
      startTime_(time_->now()) {
  VelmoraAccessibility::set(this, "usb-auto-launch-progress", "Launch progress");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);

  for (int i = 0; i < stepCount; ++i) {
    auto* row = new QWidget(this);
    row->setObjectName(QString("usb-auto-launch-step-%1").arg(i));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    // Icon and spinner are the same size and rebuild() shows exactly one of them, so the title
    // keeps its position when a row changes state.
    auto* icon = new QLabel(row);
    icon->setFixedSize(16, 16);
    auto* spinner = new ActivitySpinner(16, row);
    auto* title = text(stepTitles[i], VelmoraTextStyle::callout, row);
    line->addWidget(icon, 0, Qt::AlignVCenter);
    line->addWidget(spinner, 0, Qt::AlignVCenter);
    line->addWidget(title, 1, Qt::AlignVCenter);
    column->addWidget(row);
    rows_[i] = {icon, spinner, title};
  }

  hint_ = text({}, VelmoraTextStyle::caption, this);
  hint_->setObjectName("usb-auto-launch-hint");
  // The hint comes from the manager at run time; plain text makes any markup characters in it
  // appear literally.
  hint_->setTextFormat(Qt::PlainText);
  hint_->setWordWrap(true);
  // 24 is the 16-point icon plus the 8-point gap, which lines the text up with the row titles. The
  // build details, trust card and elapsed line use the same indent.
  hint_->setContentsMargins(24, 0, 0, 0);
  setInk(hint_, orange);
  column->addWidget(hint_);

  buildDetails_ = new QWidget(this);
  buildDetails_->setObjectName("usb-auto-launch-build-details");
  auto* details = new QVBoxLayout(buildDetails_);
  details->setContentsMargins(24, 0, 0, 0);
  details->setSpacing(3);
  firstBuild_ = text("First-time build — subsequent launches will be faster", VelmoraTextStyle::caption, buildDetails_);
  setInk(firstBuild_, orange);
  buildActivity_ = new MiddleElidedLabel(buildDetails_);
  buildActivity_->setObjectName("usb-auto-launch-build-activity");
  buildActivity_->setFont(textStyleFont(VelmoraTextStyle::caption));
  setInk(buildActivity_, secondary(palette()));
  buildElapsed_ = elapsedLabel(buildDetails_);
  buildElapsed_->setObjectName("usb-auto-launch-build-elapsed");
  details->addWidget(firstBuild_);
  details->addWidget(buildActivity_);
  details->addWidget(buildElapsed_);
  column->addWidget(buildDetails_);

  trustCard_ = buildTrustCard();
  column->addWidget(trustCard_);

  elapsed_ = elapsedLabel(this);
  elapsed_->setObjectName("usb-auto-launch-elapsed");
  elapsed_->setContentsMargins(24, 0, 0, 0);
  column->addWidget(elapsed_);

  connected_ = new QWidget(this);
  connected_->setObjectName("usb-auto-launch-connected");
  auto* connectedRow = new QHBoxLayout(connected_);
  connectedRow->setContentsMargins(0, 0, 0, 0);
  connectedRow->setSpacing(8);
  connectedRow->addWidget(symbol("checkmark.circle.fill", 16, green, connected_), 0, Qt::AlignVCenter);
  auto* connectedText = text("Connected!", VelmoraTextStyle::callout, connected_);
  setInk(connectedText, green);
  connectedRow->addWidget(connectedText, 1, Qt::AlignVCenter);
  column->addWidget(connected_);

  auto* cancelRow = new QHBoxLayout;
  cancelRow->setContentsMargins(0, 4, 0, 0);
  auto* cancel = new QPushButton("Cancel", this);
  VelmoraAccessibility::set(cancel, "usb-auto-launch-cancel", "Cancel");
  cancel->setFont(textStyleFont(VelmoraTextStyle::footnote));
  cancelRow->addStretch();
  cancelRow->addWidget(cancel);
  cancelRow->addStretch();
  column->addLayout(cancelRow);
  column->addStretch();
  // The signal goes out before the callback because the owner may replace this view from the
  // callback. An empty callback is skipped, as calling an empty std::function throws.
  connect(cancel, &QPushButton::clicked, this, [this] {
    emit cancelPressed();
    if (onCancel_) onCancel_();
  });

  // The ticker is only configured here; showEvent() starts it.
  ticker_.setInterval(1000);
  ticker_.setTimerType(Qt::PreciseTimer);
  connect(&ticker_, &QTimer::timeout, this, &AutoLaunchProgressView::refreshElapsed);
  // The loop compiles only while the four signals share one signature, as the braced list needs a
  // single type. Passing this as receiver drops the connections when the view is destroyed.
  for (auto signal : {&AutoLaunchManager::phaseChanged, &AutoLaunchManager::connectionHintChanged,
                      &AutoLaunchManager::awaitingTrustChanged, &AutoLaunchManager::buildActivityChanged})
    connect(&autoLauncher_, signal, this, &AutoLaunchProgressView::rebuild);
  // Draws the current state at once, since the manager may already be past its first phase when
  // the view is created.
  rebuild();
}

AutoLaunchProgressView::~AutoLaunchProgressView() = default;

// The outer holder carries the indent so that the tinted plate itself starts at 24. It is the
// holder that is returned, shown and hidden, so the indent disappears along with the card.
QWidget* AutoLaunchProgressView::buildTrustCard() {
  auto* holder = new QWidget(this);
  holder->setObjectName("usb-trust-guidance");
  auto* indent = new QVBoxLayout(holder);
  indent->setContentsMargins(24, 0, 0, 0);
  auto* card = new TintedCard(holder);
  indent->addWidget(card);
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(8);
  auto* heading = text("Trust required on your iPhone:", VelmoraTextStyle::callout, card);
  heading->setFont(textStyleFont(VelmoraTextStyle::callout, QFont::DemiBold));
  column->addWidget(heading);
  auto* steps = new QVBoxLayout;
  steps->setSpacing(6);
  for (std::size_t i = 0; i < trustSteps.size(); ++i) {
    auto* line = new QHBoxLayout;
    line->setSpacing(8);
    auto* number = text(QString::number(i + 1) + ".", VelmoraTextStyle::caption, card);
    number->setFont(textStyleFont(VelmoraTextStyle::caption, QFont::Bold));
    // A fixed number column keeps the step texts aligned, and top alignment keeps the number
    // beside the first line when a text wraps.
    number->setFixedWidth(16);
    setInk(number, palette().color(QPalette::Highlight));
    auto* stepText = text(trustSteps[i], VelmoraTextStyle::caption, card);
    stepText->setWordWrap(true);
    setInk(stepText, secondary(palette()));
    line->addWidget(number, 0, Qt::AlignTop);
    line->addWidget(stepText, 1, Qt::AlignTop);
    steps->addLayout(line);
  }
  column->addLayout(steps);
  auto* checkAgain = new QPushButton("Check Again", card);
  makeProminent(checkAgain);
  VelmoraAccessibility::set(checkAgain, "usb-trust-check-again", "Check Again");
  column->addWidget(checkAgain);
  // The outcome arrives through the manager's published values.
  connect(checkAgain, &QPushButton::clicked, this, [this] { autoLauncher_.retryPoll(); });
  return holder;
}

// Safe to repeat: it derives the display from the manager's values and elapsedSeconds_, and
// changes nothing in the manager. A call from a manager signal reprints the seconds of the last
// tick, as refreshElapsed() alone advances them.
void AutoLaunchProgressView::rebuild() {
  const auto& phase = autoLauncher_.phase();
  const int step = currentStep(phase);
  // Indexed by the numeric value of RowState, so the order here must match the enum: done, active,
  // pending.
  static const char* stateNames[] = {"done", "in progress", "pending"};
  for (int i = 0; i < stepCount; ++i) {
    const RowState state = rowState(i, step);
    Row& row = rows_[i];
    row.spinner->setVisible(state == RowState::active);
    row.icon->setVisible(state != RowState::active);
    if (state == RowState::done)
      row.icon->setPixmap(VelmoraSymbols::pixmap("checkmark.circle.fill", 16, green, devicePixelRatioF()));
    else if (state == RowState::pending)
      row.icon->setPixmap(VelmoraSymbols::pixmap("circle", 16, secondary(palette(), 0.3), devicePixelRatioF()));
    setInk(row.title, state == RowState::pending ? secondary(palette()) : palette().color(QPalette::WindowText));
    // Gives assistive technology the state that is otherwise visible only as an icon and a colour.
    row.title->setAccessibleDescription(stateNames[int(state)]);
  }

  const bool trust = autoLauncher_.awaitingTrust();
  const auto& hint = autoLauncher_.connectionHint();
  // When the hint is absent the old text stays in the label, which is hidden just below.
  if (hint) hint_->setText(QString::fromStdString(*hint));
  // The trust card takes precedence: while trust is awaited the hint stays hidden even if the
  // manager has one.
  setShown(hint_, hint && !trust);

  const bool building = phase.kind == Kind::buildingWDA;
  // The children are brought up to date before their container is shown, so the details fade in
  // with current content.
  firstBuild_->setVisible(autoLauncher_.isFirstBuild());
  buildActivity_->setText(QString::fromStdString(autoLauncher_.buildActivity()));
  buildActivity_->setVisible(!autoLauncher_.buildActivity().empty());
  setShown(buildDetails_, building);

  setShown(trustCard_, trust);
  // The building phase is left out because the build details have their own clock, so two clocks
  // never show together.
  elapsed_->setVisible(phase.kind == Kind::startingTunnel || phase.kind == Kind::launchingWDA ||
                       phase.kind == Kind::waitingForWDA);
  connected_->setVisible(phase.kind == Kind::ready || phase.kind == Kind::externallyManaged);
  buildElapsed_->setText(formattedElapsed());
  elapsed_->setText(formattedElapsed());
}

// Measures from startTime_ instead of counting ticks, so late or missed ticks add no error. The
// cast drops fractions: 59.9 seconds still reads as 59.
void AutoLaunchProgressView::refreshElapsed() {
  elapsedSeconds_ = int(std::chrono::duration_cast<std::chrono::seconds>(time_->now() - startTime_).count());
  // The launcher's first-build flag is not observed: each tick catches up.
  rebuild();
}

// Hiding and showing does not reset the count; the first tick after a show includes the time spent
// hidden.
void AutoLaunchProgressView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  ticker_.start();
}

// Stops the once-a-second redraw while nobody can see it. Manager signals still reach rebuild() in
// the meantime.
void AutoLaunchProgressView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  ticker_.stop();
}

}  // namespace velmora
