/*
 * Lays out a scrolling column of header, notice, source cards and two input buttons, and keeps it
 * in step with one Inputs value. setInputs compares the new value with the stored one and picks
 * the work: a full build for a changed light scheme, a new card strip for a changed card, and
 * in-place updates for the rest. Clicks leave through the functions in Actions, and the two input
 * buttons record a tutorial event first. Event filters on the column, the buttons and the AirPlay
 * card lead to reportTargets, which passes the tutorial frames on only when they differ from the
 * stored ones.
 */
#include "Views/Easy/EasyWaitingView.h"

#include <QBoxLayout>
#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollArea>
#include <algorithm>

#include "App/Diagnostics/DiagnosticsViewModel.h"
#include "Bluetooth/InputSurfaceDiagnostics.h"
#include "Utilities/VelmoraLogger.h"
#include "Views/Controls/VelmoraMirrorLogo.h"
#include "Views/Easy/EasyMirroringHeaderDragSurface.h"
#include "Views/Easy/EasyPanelStyle.h"
#include "Views/Easy/EasyVideoSourceCard.h"
#include "Views/Style/VelmoraAccessibility.h"
#include "Views/Style/VelmoraTextStyle.h"

namespace velmora {

namespace {

QLabel* text(const QString& value, const QFont& font, const QColor& color, QWidget* parent) {
  return EasyPanelStyle::label(value, font, color, parent);
}

// A font that fits `value` into `lines` lines of `width`, down to `minimumScale`.
QFont shrunkToFit(QFont font, const QString& value, int width, int lines, double minimumScale) {
  // Before layout has given a width there is nothing to measure against, so the font goes back at
  // full size.
  if (width <= 0) return font;
  // pixelSize() is -1 for a font set in points; 12 then stands in, so the steps below can work in
  // pixels.
  const int base = font.pixelSize() > 0 ? font.pixelSize() : 12;
  // Goes down 2 percent at a time, and the 1e-9 keeps rounding in the repeated subtraction from
  // losing the last step. With a base of 17 and a minimum of 0.86, the rounded sizes tried are 17,
  // 17, 16, 16, 16, 15, 15 and 15.
  for (double scale = 1; scale >= minimumScale - 1e-9; scale -= 0.02) {
    font.setPixelSize(std::max(1, int(base * scale + 0.5)));
    // The height of 10000 leaves the wrapped text free to run downwards, so the width alone
    // decides how many lines it takes.
    const QRect bounds = QFontMetrics(font).boundingRect(QRect(0, 0, width, 10000), Qt::TextWordWrap, value);
    if (bounds.height() <= QFontMetrics(font).lineSpacing() * lines) return font;
  }
  // No size fitted. The smallest one is returned although the text still overflows the lines, and
  // refit makes up for it with height.
  font.setPixelSize(std::max(1, int(base * minimumScale + 0.5)));
  return font;
}

// A label that shrinks down to a scale to keep within a number of lines, and
// past that takes the lines its whole text needs: nothing is cut.
class FittingLabel : public QLabel {
 public:
  // The height starts at the given lines in the unshrunk font, so a layout has a usable height
  // before any text or resize arrives.
  FittingLabel(const QFont& font, int lines, double minimumScale, QWidget* parent)
      : QLabel(parent), base_(font), lines_(lines), minimumScale_(minimumScale) {
    setFont(font);
    setWordWrap(true);
    // Together with the Ignored policy this keeps a long text from widening the layout: the layout
    // gives the width, and the font follows from it.
    setMinimumWidth(1);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setFixedHeight(QFontMetrics(font).lineSpacing() * lines);
  }
  void setFullText(const QString& value) {
    full_ = value;
    refit();
  }

 protected:
  // refit may change the height from in here and so cause another resize. That ends at once,
  // because the height follows from width and text and is set only when it differs.
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    refit();
  }

 private:
  void refit() {
    // Starts from base_ and not from the current font, so a label that has shrunk grows back when
    // it gets wider or its text shorter.
    const QFont fitted = shrunkToFit(base_, full_, width(), lines_, minimumScale_);
    setFont(fitted);
    const QFontMetrics m(fitted);
    // The full number of lines is reserved even when the text takes fewer: a one-word value in a
    // two-line pill still gets two lines of height.
    int needed = m.lineSpacing() * lines_;
    if (width() > 0)
      needed = std::max(needed, m.boundingRect(QRect(0, 0, width(), 10000), Qt::TextWordWrap, full_).height());
    if (height() != needed) setFixedHeight(needed);
    if (text() != full_) setText(full_);
  }

  QFont base_;
  int lines_;
  double minimumScale_;
  QString full_;
};

}  // namespace

// The match is on the exact English text. Any other wording or case passes through unchanged and
// is shown in full.
QString EasyStatusPill::shownValue(const QString& value) {
  return value == "Waiting for broadcast" ? QStringLiteral("Waiting") : value;
}

EasyStatusPill::EasyStatusPill(QString title, QString value, std::string_view systemImage, bool lightScheme,
                               QWidget* parent)
    : QWidget(parent), title_(std::move(title)), light_(lightScheme) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(9, 7, 9, 7);
  row->setSpacing(7);
  row->addWidget(EasyPanelStyle::symbol(systemImage, 11, EasyPanelStyle::cyan(), this), 0, Qt::AlignVCenter);
  auto* column = new QVBoxLayout;
  column->setSpacing(1);
  column->addWidget(text(title_, textStyleFont(VelmoraTextStyle::caption2, QFont::DemiBold),
                         EasyPanelStyle::ink(light_, 0.5, 0.46), this));
  // Two lines at most, shrinking to 0.9 of the caption size before the label grows taller.
  auto* fitting = new FittingLabel(textStyleFont(VelmoraTextStyle::caption, QFont::DemiBold), 2, 0.9, this);
  EasyPanelStyle::setTextColor(fitting,
                               light_ ? EasyPanelStyle::primary(true) : EasyPanelStyle::withAlpha(Qt::white, 0.78));
  valueLabel_ = fitting;
  column->addWidget(fitting);
  row->addLayout(column, 1);
  // Must come after every label is made, since findChildren sees only children that already exist.
  // The pill itself carries title and value as one accessible text, set in setValue.
  for (QWidget* child : findChildren<QWidget*>()) VelmoraAccessibility::hide(child);
  // Last, because setValue writes through valueLabel_.
  setValue(value);
}

// Keeps and announces the full value while showing the short one. A "Status" pill given "Waiting
// for broadcast" shows "Waiting", but its accessible text is "Status: Waiting for broadcast" and
// value() returns the full text, which the header compares against.
void EasyStatusPill::setValue(const QString& value) {
  value_ = value;
  // The cast holds because the constructor stores nothing but a FittingLabel here; the header can
  // only name the base type, as FittingLabel is local to this file.
  static_cast<FittingLabel*>(valueLabel_)->setFullText(shownValue(value));
  const QString label = title_ + ": " + value;
  VelmoraAccessibility::set(this, "easy-status-pill-" + title_.toLower(), label, {}, label);
}

void EasyStatusPill::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  EasyPanelStyle::paintRoundedBox(painter, QRectF(rect()), 7, EasyPanelStyle::ink(light_, 0.045, 0.06),
                                  Qt::transparent);
}

// debugName is used both in the log lines and as the first argument of setAccessibility, so
// changing it changes both.
EasyLinearActionButton::EasyLinearActionButton(QString title, std::string_view systemImage, QString accessibilityLabel,
                                               QColor accentColor, QString debugName, bool lightScheme,
                                               std::function<void()> action, QWidget* parent)
    : EasyPlainButton(Qt::Horizontal, parent), title_(std::move(title)), debugName_(std::move(debugName)) {
  // Taller only when its title needs a second line at this width.
  setMinimumHeight(height);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  row()->setContentsMargins(16, 0, 16, 0);
  row()->setSpacing(10);
  setBox(8, EasyPanelStyle::ink(lightScheme, 0.045, 0.10), EasyPanelStyle::withAlpha(accentColor, 0.42));
  QLabel* symbol = EasyPanelStyle::symbol(systemImage, 15, accentColor, this);
  symbol->setFixedWidth(22);
  addToRow(symbol);
  auto* fitting = new FittingLabel(textStyleFont(VelmoraTextStyle::headline, QFont::DemiBold), 1, 0.86, this);
  EasyPanelStyle::setTextColor(fitting, EasyPanelStyle::primary(lightScheme));
  titleLabel_ = fitting;
  addToRow(fitting, 1);
  row()->addSpacing(10);
  QLabel* chevron = EasyPanelStyle::symbol("chevron.right", 10, EasyPanelStyle::ink(lightScheme, 0.5, 0.42), this);
  chevron->setObjectName("easy-linear-action-chevron");
  addToRow(chevron);
  // Fills the title label, which was made empty, so it has to follow the creation of titleLabel_.
  setTitle(title_, accessibilityLabel);
  // Reads title_ when clicked, so the log shows the title as last set, and logs before the action,
  // which may change it. The test is needed because calling an empty std::function throws.
  connect(this, &QAbstractButton::clicked, this, [this, action = std::move(action)] {
    VelmoraLogger::easyMode().info("[EasyWaitingView] tapped name=%{public}s title=%{public}s",
                                   debugName_.toStdString(), title_.toStdString());
    if (action) action();
  });
}

// Also used after construction: the view switches the keyboard button between its two titles this
// way, and the label refits its font to the new text.
void EasyLinearActionButton::setTitle(const QString& title, const QString& accessibilityLabel) {
  title_ = title;
  static_cast<FittingLabel*>(titleLabel_)->setFullText(title);
  setAccessibility(debugName_, accessibilityLabel, accessibilityLabel);
}

// Show events come again each time the button is hidden and shown, and appeared_ limits the log
// line to the first. A button made by a later build logs anew. The name height is the class
// constant, which hides QWidget::height(), so the line reports 50 even for a button that has
// grown.
void EasyLinearActionButton::showEvent(QShowEvent* event) {
  EasyPlainButton::showEvent(event);
  if (appeared_) return;
  appeared_ = true;
  VelmoraLogger::easyMode().info("[EasyWaitingView] appeared name=%{public}s title=%{public}s height=%f",
                                 debugName_.toStdString(), title_.toStdString(), double(height));
}

EasyWaitingHeader::EasyWaitingHeader(bool lightScheme, std::function<void()> returnHome, QWidget* parent)
    : QWidget(parent), light_(lightScheme) {
  setObjectName("easy-waiting-header");
  // Behind everything: a press where no control takes it drags the window.
  auto* drag = new EasyMirroringHeaderDragSurface(this);
  // The drag surface is in no layout; paintEvent gives it the header's size.
  drag->lower();
  drag->setObjectName("easy-waiting-header-drag-surface");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(12);
  auto* top = new QHBoxLayout;
  top->setSpacing(12);
  logo_ = new VelmoraMirrorLogo(54, this);
  logo_->setFixedSize(54, 54);
  top->addWidget(logo_);
  auto* names = new QVBoxLayout;
  names->setSpacing(3);
  names->addWidget(text("Velmora", textStyleFont(VelmoraTextStyle::headline, QFont::DemiBold),
                        EasyPanelStyle::primary(light_), this));
  QLabel* hint = text("Connect video, then enable input.", textStyleFont(VelmoraTextStyle::caption),
                      light_ ? EasyPanelStyle::secondary(true) : EasyPanelStyle::withAlpha(Qt::white, 0.58), this);
  hint->setWordWrap(true);
  names->addWidget(hint);
  top->addLayout(names, 1);
  top->addSpacing(6);
  home_ = new EasyPlainButton(Qt::Horizontal, this);
  home_->setFixedSize(30, 30);
  home_->setBox(7, EasyPanelStyle::ink(light_, 0.055, 0.08), EasyPanelStyle::ink(light_, 0.12, 0.14));
  home_->addToRow(EasyPanelStyle::symbol("house", 14, EasyPanelStyle::ink(light_, 1, 0.82), home_), 1, Qt::AlignCenter);
  home_->setAccessibility("easy-return-home-panel-button", "Return to Home", "Return to Home");
  connect(home_, &QAbstractButton::clicked, this, [returnHome = std::move(returnHome)] {
    if (returnHome) returnHome();
  });
  top->addWidget(home_, 0, Qt::AlignVCenter);
  column->addLayout(top);
  auto* pills = new QHBoxLayout;
  pills->setSpacing(8);
  // Both pills start empty and get their values from update, which build calls once everything is
  // in place.
  videoPill_ = new EasyStatusPill("Video", {}, "display", light_, this);
  statusPill_ = new EasyStatusPill("Status", {}, "waveform.path.ecg", light_, this);
  pills->addWidget(videoPill_, 1);
  pills->addWidget(statusPill_, 1);
  column->addLayout(pills);
}

// Runs for every in-place input change, pointer moves included, so a pill is touched only when its
// text differs; otherwise each move would refit its font and set its accessible text again. The
// name hides QWidget::update(), so asking this class for a repaint needs the qualified call.
void EasyWaitingHeader::update(QPointF mouseLocation, QSizeF parentSize, const QString& activeSourceName,
                               const QString& statusText) {
  logo_->setPointer(mouseLocation, parentSize);
  if (videoPill_->value() != activeSourceName) videoPill_->setValue(activeSourceName);
  if (statusPill_->value() != statusText) statusPill_->setValue(statusText);
}

// Also fits the drag surface to the header, which has no resizeEvent of its own. Setting an
// unchanged geometry does nothing in Qt, so this does not set off further painting.
void EasyWaitingHeader::paintEvent(QPaintEvent*) {
  for (QObject* child : children())
    if (auto* drag = qobject_cast<EasyMirroringHeaderDragSurface*>(child)) drag->setGeometry(rect());
  QPainter painter(this);
  EasyPanelStyle::paintRoundedBox(painter, QRectF(rect()), 8, EasyPanelStyle::ink(light_, 0.045, 0.08),
                                  EasyPanelStyle::ink(light_, 0.12, 0.14));
}

// The same names as the diagnostics report.
QString EasyWaitingView::activeSourceName(VelmoraVideoSourceKind source) {
  return QString::fromStdString(DiagnosticsViewModel::videoSourceName(source));
}

// Gives the frame a tutorial step should light. Without a visual height, or when the frame is no
// taller than it, the frame comes back unchanged; x and width are kept in every case.
QRectF EasyWaitingView::interactiveTutorialFrame(const QRectF& frame, InteractiveTutorialTarget target,
                                                 std::optional<double> visualHeight) {
  const Logger& log = VelmoraLogger::easyMode();
  const std::string name = toString(target);
  if (!visualHeight) {
    log.debug("[InteractiveTutorialTarget] frame reported target=%{public}s branch=full-frame reason=no-visual-height "
              "frame=%{public}s",
              name, InteractiveTutorialCoordinator::rectDescription(frame));
    return frame;
  }
  if (frame.height() > *visualHeight) {
    // A frame at y 100 and 70 high has its middle at 135, so a visual height of 50 gives a band
    // from 110 to 160.
    const QRectF adjusted(frame.x(), frame.center().y() - *visualHeight / 2, frame.width(), *visualHeight);
    log.debug("[InteractiveTutorialTarget] frame adjusted target=%{public}s branch=visual-height original=%{public}s "
              "adjusted=%{public}s visualHeight=%f",
              name, InteractiveTutorialCoordinator::rectDescription(frame),
              InteractiveTutorialCoordinator::rectDescription(adjusted), *visualHeight);
    return adjusted;
  }
  log.debug("[InteractiveTutorialTarget] frame reported target=%{public}s branch=full-frame "
            "reason=frame-not-taller-than-visual-height frame=%{public}s visualHeight=%f",
            name, InteractiveTutorialCoordinator::rectDescription(frame), *visualHeight);
  return frame;
}

// The tutorial is held by reference and must outlive the view. frameSpace is a guarded pointer and
// may go earlier; reportTargets then measures against the top-level window.
EasyWaitingView::EasyWaitingView(Inputs inputs, Actions actions, InteractiveTutorialCoordinator& tutorial,
                                 QWidget* frameSpace, QWidget* parent)
    : QWidget(parent),
      inputs_(std::move(inputs)),
      actions_(std::move(actions)),
      tutorial_(tutorial),
      frameSpace_(frameSpace) {
  setObjectName("easy-waiting-view");
  // This already reports target frames, so tutorialTargetFramesChanged can be called before the
  // constructor has returned.
  build();
  // A step that lights an input button scrolls it into view first.
  connect(&tutorial_, &InteractiveTutorialCoordinator::activeStepIndexChanged, this,
          [this] { revealTutorialTarget(); });
  connect(&tutorial_, &InteractiveTutorialCoordinator::activeFlowChanged, this, [this] { revealTutorialTarget(); });
}

// Acts only on a spotlight step whose target is one of three controls in this column; for other
// steps the scroll position stays as it is. The AirPlay card may be absent, which gives a null
// target.
void EasyWaitingView::revealTutorialTarget() {
  const InteractiveTutorialStep* step = tutorial_.currentStep();
  if (!step || step->kind.kase != InteractiveTutorialStepKind::Case::spotlight || !scroll_) return;
  QWidget* target = step->kind.target == InteractiveTutorialTarget::easyConnectKeyboard     ? keyboardButton_
                    : step->kind.target == InteractiveTutorialTarget::easySetupMouseControl ? mouseButton_
                    : step->kind.target == InteractiveTutorialTarget::easyAirPlayCard       ? airPlayCard_.data()
                                                                                            : nullptr;
  // No sideways margin, since the column does not scroll that way; 12 pixels above and below keep
  // the control off the edge.
  if (target) scroll_->ensureWidgetVisible(target, 0, 12);
}

// Built anew when the appearance changes; every other input updates in place.
void EasyWaitingView::build() {
  // Takes the column and everything in it along, so the raw member pointers are stale until each
  // is set again below. On the first build the pointer is null and the delete does nothing.
  delete scroll_;
  // Forgets the frames of the old controls, so the new ones are reported even if they land in the
  // same places.
  lastFrames_.clear();
  const bool light = inputs_.lightScheme;
  // A window too short for the whole column scrolls it rather than squeezing its texts.
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName("easy-waiting-scroll");
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setFocusPolicy(Qt::NoFocus);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The column follows the viewport's width and is at least as tall; the stretch at the end of the
  // layout takes up spare height.
  scroll_->setWidgetResizable(true);
  scroll_->setAutoFillBackground(false);
  scroll_->viewport()->setAutoFillBackground(false);
  // Has no parent yet; setWidget below hands it to the scroll area, which then owns it.
  column_ = new QWidget;
  column_->setObjectName("easy-waiting-column");
  column_->setAutoFillBackground(false);
  auto* layout = new QVBoxLayout(column_);
  layout->setContentsMargins(18, 22, 18, 22);
  layout->setSpacing(14);
  header_ = new EasyWaitingHeader(
      light,
      [this] {
        if (actions_.returnToDashboard) actions_.returnToDashboard("easy-waiting-header");
      },
      column_);
  layout->addWidget(header_);
  notice_ = text({}, textStyleFont(VelmoraTextStyle::callout, QFont::DemiBold), EasyPanelStyle::orange(), column_);
  notice_->setObjectName("easy-waiting-notice");
  notice_->setWordWrap(true);
  layout->addWidget(notice_);
  strip_ = new QWidget(column_);
  strip_->setObjectName("easy-video-source-strip");
  strip_->setMaximumWidth(maximumWidth);
  stripLayout_ = new QVBoxLayout(strip_);
  stripLayout_->setContentsMargins(0, 0, 0, 0);
  stripLayout_->setSpacing(10);
  layout->addWidget(strip_);

  auto* input = new QVBoxLayout;
  input->setSpacing(10);
  inputCaption_ = text("Input", textStyleFont(VelmoraTextStyle::caption, QFont::DemiBold),
                       light ? EasyPanelStyle::secondary(true) : EasyPanelStyle::withAlpha(Qt::white, 0.56), column_);
  input->addWidget(inputCaption_);
  mouseButton_ = new EasyLinearActionButton(
      "Setup Mouse Control", "computermouse", "Setup mouse control", EasyPanelStyle::cyan(), "setup-mouse-button",
      light,
      [this] {
        // Recorded before the action runs, so the tutorial knows of the tap before anything the
        // action opens.
        tutorial_.recordEvent(InteractiveTutorialEvent::targetAction(InteractiveTutorialTarget::easySetupMouseControl),
                              "EasyModeView Setup Mouse Control button");
        if (actions_.presentMouseSetupTutorial) actions_.presentMouseSetupTutorial("Setup Mouse Control button");
      },
      column_);
  input->addWidget(mouseButton_);
  keyboardButton_ = new EasyLinearActionButton(
      keyboardTitle(), "keyboard", keyboardTitle(), EasyPanelStyle::blue(), "easy-bluetooth-button", light,
      [this] {
        tutorial_.recordEvent(InteractiveTutorialEvent::targetAction(InteractiveTutorialTarget::easyConnectKeyboard),
                              "EasyModeView waiting Connect Keyboard button");
        // Reads the state and title at the time of the tap, as both change in place after this
        // lambda is made.
        VelmoraLogger::easyMode().info(
            "[EasyWaitingView] Bluetooth HID setup button tapped connected=%{bool}d label=%{public}s",
            inputs_.keyboardConnected, keyboardButton_->title().toStdString());
        if (actions_.requestBluetoothSetup) actions_.requestBluetoothSetup("waiting-state-button");
      },
      column_);
  input->addWidget(keyboardButton_);
  layout->addLayout(input);
  layout->addStretch(1);
  scroll_->setWidget(column_);
  // Scrolling moves the column inside the viewport while the buttons keep their places within it,
  // so only the column's own Move event tells that their frames have changed.
  column_->installEventFilter(this);
  mouseButton_->installEventFilter(this);
  keyboardButton_->installEventFilter(this);
  // Ends in reportTargets, which measures both buttons, so it can only run once they exist.
  rebuildStrip();
  showNotice();
  header_->update(inputs_.mouseLocation, inputs_.viewSize, activeSourceName(inputs_.activeSource),
                  QString::fromStdString(inputs_.statusText));
}

QString EasyWaitingView::keyboardTitle() const {
  return inputs_.keyboardConnected ? "Keyboard Connected" : "Connect Keyboard";
}

// Read from the layout, so the cards come in their order from top to bottom.
std::vector<EasyVideoSourceCard*> EasyWaitingView::cards() const {
  std::vector<EasyVideoSourceCard*> out;
  for (int i = 0; i < stripLayout_->count(); ++i)
    if (auto* card = qobject_cast<EasyVideoSourceCard*>(stripLayout_->itemAt(i)->widget())) out.push_back(card);
  return out;
}

void EasyWaitingView::rebuildStrip() {
  // A card's control keeps the keyboard focus through its card being made anew.
  QWidget* focused = window()->focusWidget();
  // Only the name can outlast the rebuild, because the focused control is deleted with its card.
  // Focus outside the strip, or on a control without a name, gives an empty string and nothing is
  // restored.
  const QString focusedName = focused && strip_->isAncestorOf(focused) ? focused->objectName() : QString();
  // takeAt hands over the item but leaves its widget alone, so both are deleted. Deleting the
  // AirPlay card also clears airPlayCard_, which drops its target from the report if no such card
  // is made again.
  while (QLayoutItem* item = stripLayout_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  for (const EasyVideoSourceCardState* state : {&inputs_.airPlayCard, &inputs_.usbNativeCard}) {
    // A state of the broadcast kind gets no card in this strip.
    if (state->kind == EasyVideoSourceCardKind::broadcast) continue;
    // Copied for the lambda below, since state points into inputs_, which setInputs overwrites.
    const EasyVideoSourceCardKind kind = state->kind;
    EasyVideoSourceCard::Action refresh;
    // Only the AirPlay card gets a refresh action; the other is passed an empty function.
    if (kind == EasyVideoSourceCardKind::airPlay)
      refresh = [this] {
        if (actions_.refreshAirPlayAdvertisement) actions_.refreshAirPlayAdvertisement("airplay-card-refresh-button");
      };
    auto* card = new EasyVideoSourceCard(
        *state, inputs_.lightScheme,
        [this, kind] {
          if (actions_.videoSourceCardAction) actions_.videoSourceCardAction(kind);
        },
        std::move(refresh), strip_);
    stripLayout_->addWidget(card);
    if (kind == EasyVideoSourceCardKind::airPlay) {
      airPlayCard_ = card;
      card->installEventFilter(this);
    }
  }
  // New cards may not have their final geometry yet. The event filters report again as the layout
  // settles.
  reportTargets();
  if (focusedName.isEmpty()) return;
  if (auto* again = strip_->findChild<QWidget*>(focusedName)) again->setFocus(Qt::OtherFocusReason);
}

void EasyWaitingView::setInputs(const Inputs& inputs) {
  if (inputs == inputs_) return;
  // Colours are fixed when the widgets are made, so a changed scheme needs a new column.
  if (inputs.lightScheme != inputs_.lightScheme) {
    inputs_ = inputs;
    build();
    // A child added to a parent that is already visible stays hidden until shown, and no resize
    // event follows to place it, so both are done by hand.
    scroll_->show();
    placeColumn();
    return;
  }
  // Compared before inputs_ is overwritten; afterwards the two would be equal.
  const bool cardsChanged = inputs.airPlayCard != inputs_.airPlayCard || inputs.usbNativeCard != inputs_.usbNativeCard;
  inputs_ = inputs;
  header_->update(inputs_.mouseLocation, inputs_.viewSize, activeSourceName(inputs_.activeSource),
                  QString::fromStdString(inputs_.statusText));
  keyboardButton_->setTitle(keyboardTitle(), keyboardTitle());
  showNotice();
  // Pointer moves come through here too, and rebuilding on each would delete the cards while they
  // are in use.
  if (cardsChanged) rebuildStrip();
}

// An empty notice is hidden so that it takes no room in the column. The test uses isHidden()
// because isVisible() would also depend on whether the ancestors are on screen.
void EasyWaitingView::showNotice() {
  const QString value = QString::fromStdString(inputs_.notice);
  if (notice_->text() == value && notice_->isHidden() == value.isEmpty()) return;
  notice_->setText(value);
  notice_->setAccessibleName(value);
  notice_->setHidden(value.isEmpty());
}

void EasyWaitingView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  VelmoraLogger::easyMode().info("[EasyVideoCards] appeared %{public}s", inputs_.cardsLogSummary);
  placeColumn();
}

void EasyWaitingView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeColumn();
  // After placeColumn, so that scrolling works with the new size; a shorter surface can push the
  // lit control out of view.
  revealTutorialTarget();
}

// At most 420 wide, centred across a wider surface, from its top.
void EasyWaitingView::placeColumn() {
  // A surface 600 wide gives a column of 420 at x 90; one 390 wide gives 390 at x 0.
  const int w = std::min(width(), maximumWidth);
  scroll_->setGeometry((width() - w) / 2, 0, w, height());
}

// Only observes: the events still go on to the widgets they were meant for.
bool EasyWaitingView::eventFilter(QObject* watched, QEvent* event) {
  if ((watched == mouseButton_ || watched == keyboardButton_ || watched == column_ ||
       (airPlayCard_ && watched == airPlayCard_.data())) &&
      (event->type() == QEvent::Move || event->type() == QEvent::Resize || event->type() == QEvent::Show))
    reportTargets();
  return QWidget::eventFilter(watched, event);
}

void EasyWaitingView::reportTargets() {
  QWidget* space = frameSpace_ ? frameSpace_.data() : window();
  // Through global coordinates: a turned surface sits in a graphics scene.
  auto frameOf = [space](QWidget* w) {
    return QRectF(QPointF(space->mapFromGlobal(w->mapToGlobal(QPoint(0, 0)))), QSizeF(w->size()));
  };
  InteractiveTutorialTargetFrames frames;
  frames[InteractiveTutorialTarget::easySetupMouseControl] =
      interactiveTutorialFrame(frameOf(mouseButton_), InteractiveTutorialTarget::easySetupMouseControl, std::nullopt);
  // The one target with a visual height. When its title wraps and the button grows past 50, the
  // lit frame stays a band of 50 around its middle.
  frames[InteractiveTutorialTarget::easyConnectKeyboard] = interactiveTutorialFrame(
      frameOf(keyboardButton_), InteractiveTutorialTarget::easyConnectKeyboard, double(EasyLinearActionButton::height));
  // Without an AirPlay card the target is left out of the map and not reported as an empty frame.
  if (airPlayCard_)
    frames[InteractiveTutorialTarget::easyAirPlayCard] =
        interactiveTutorialFrame(frameOf(airPlayCard_), InteractiveTutorialTarget::easyAirPlayCard, std::nullopt);
  // One layout pass can bring several events; those that change no frame end here.
  if (frames == lastFrames_) return;
  // Stored before the call, so a callback that leads back here with the same frames stops at the
  // comparison.
  lastFrames_ = frames;
  if (actions_.tutorialTargetFramesChanged) actions_.tutorialTargetFramesChanged(frames);
}

}  // namespace velmora
