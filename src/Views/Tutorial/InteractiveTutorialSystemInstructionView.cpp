/*
 * Builds a fixed-size instruction panel for one tutorial step, in one of two forms chosen in the
 * constructor. The standard form is laid out once, from title to numbered points, and then stays
 * as it is. The sequence form shows one page at a time: Back and Continue write a new index to the
 * shared sequence state, its signal runs rebuildActiveItem(), and that refills the page slot and
 * the footer. The failure block and Skip sit outside the refilled parts, and their buttons reach
 * the owner through callbacks that may be empty.
 */
#include "Views/Tutorial/InteractiveTutorialSystemInstructionView.h"

#include <QApplication>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>

#include "App/AppSettings.h"
#include "Onboarding/InteractiveTutorialSelectorSequence.h"
#include "Utilities/VelmoraLogger.h"
#include "Views/Tutorial/InteractiveTutorialCardParts.h"
#include "Views/Tutorial/InteractiveTutorialLargeMediaPreviewController.h"
#include "Views/Tutorial/InteractiveTutorialMediaAttachmentView.h"
#include "Views/Tutorial/TutorialVideoPlayerView.h"

namespace velmora {

namespace {

namespace card = tutorial_card;
namespace seq = selector_sequence;

const Logger& log() { return VelmoraLogger::easyMode(); }

const QColor red(255, 69, 58);
const QColor blue(10, 132, 255);
const QColor orange(255, 149, 0);
const QColor primaryText(242, 242, 247);

// The style rule goes by object name, so the border does not spread to the labels inside the
// frame.
QFrame* roundedCard(const QString& fill, const QString& border, int borderWidth, int inset, int spacing,
                    QWidget* parent) {
  auto* frame = new QFrame(parent);
  frame->setObjectName("selector-card");
  frame->setStyleSheet(QString("#selector-card { background: %1; border: %2px solid %3; border-radius: 8px; }")
                           .arg(fill)
                           .arg(borderWidth)
                           .arg(border));
  // The card builders cast frame->layout() to QVBoxLayout without a check, so the layout must keep
  // this type.
  auto* column = new QVBoxLayout(frame);
  column->setContentsMargins(inset, inset, inset, inset);
  column->setSpacing(spacing);
  return frame;
}

QFrame* divider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setStyleSheet("color: rgba(255,255,255,40);");
  return line;
}

// Empties a layout and the ones nested in it. takeAt() hands over the item, so it has to be
// deleted here; a nested layout is its own item and goes the same way once it is empty. Widgets
// live on until the event loop deletes them, which spares one that is still handling an event.
void clear(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    if (QLayout* child = item->layout()) clear(child);
    delete item;
  }
}

}  // namespace

// The panel works on the caller's sequence state, not on a copy, so that object must outlive it.
InteractiveTutorialSystemInstructionView::InteractiveTutorialSystemInstructionView(
    InteractiveTutorialStep step, QSizeF panelSize, std::optional<std::string> failureMessage,
    InteractiveTutorialSelectorSequenceState& sequenceState, std::function<void()> retry, std::function<void()> skip,
    QWidget* parent)
    : QWidget(parent),
      step_(std::move(step)),
      failure_(std::move(failureMessage)),
      state_(sequenceState),
      retryAction_(std::move(retry)),
      skipAction_(std::move(skip)) {
  setObjectName("interactive-tutorial-system-instructions");
  setPalette(AppSettings::appearancePalette(false));
  setAutoFillBackground(true);
  setFixedSize(panelSize.toSize());
  // The step's id alone decides the form, and showEvent() goes by the same flag later.
  sequence_ = step_.id == InteractiveTutorialStepID::macBluetoothSelector;
  if (sequence_) buildSequence();
  else buildStandard();
}

InteractiveTutorialSystemInstructionView::~InteractiveTutorialSystemInstructionView() = default;

// Without a failure nothing is added, not even the divider.
void InteractiveTutorialSystemInstructionView::addFailureBlock(QVBoxLayout* column) {
  if (!failure_) return;
  column->addWidget(divider(this));
  column->addWidget(card::label(QString::fromStdString(*failure_), 12, QFont::DemiBold, orange, this));
  retry_ = new QPushButton("Retry step", this);
  retry_->setDefault(true);
  connect(retry_, &QPushButton::clicked, this, [this] {
    // Calling an empty std::function throws, so it is tested at the click.
    if (retryAction_) retryAction_();
  });
  column->addWidget(retry_, 0, Qt::AlignLeft);
}

// The Easy window takes no clicks during these steps: without a phone to
// pair, this is the way out.
void InteractiveTutorialSystemInstructionView::addSkip(QVBoxLayout* column) {
  // Without a skip action there is no button at all, whereas Retry appears with a failure whether
  // or not it has an action.
  if (!skipAction_) return;
  skip_ = new QPushButton("Skip tutorial", this);
  skip_->setFlat(true);
  // The button is reached with Tab but does not take the focus on a click, so clicking it leaves
  // the focus where it was.
  skip_->setFocusPolicy(Qt::TabFocus);
  connect(skip_, &QPushButton::clicked, this, [this] {
    if (skipAction_) skipAction_();
  });
  column->addWidget(skip_, 0, Qt::AlignLeft);
}

void InteractiveTutorialSystemInstructionView::buildStandard() {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(14);
  column->addWidget(card::label(QString::fromStdString(step_.title), 17, QFont::DemiBold, primaryText, this));
  // The badges below use this colour even when the style has no banner to show.
  const QColor color = card::attentionColor(step_.attentionStyle);
  if (const auto a = card::attention(step_.attentionStyle))
    column->addWidget(card::chip(QString(QChar(0x26A0)) + " " + a->text, a->color, this), 0, Qt::AlignLeft);
  column->addWidget(
      card::label(QString::fromStdString(step_.body), 13, QFont::Normal, card::secondaryTextColor(), this));
  if (step_.media) column->addWidget(card::mediaFrame(*step_.media, this));
  auto* bullets = new QVBoxLayout();
  bullets->setSpacing(10);
  int number = 1;
  for (const auto& bullet : step_.bullets) {
    auto* row = new QHBoxLayout();
    row->setSpacing(10);
    auto* badge = new QLabel(QString::number(number++), this);
    badge->setFixedSize(22, 22);
    badge->setAlignment(Qt::AlignCenter);
    // A radius of 11 is half the 22 pixel side, which makes the badge a circle.
    badge->setStyleSheet(QString("QLabel { background: %1; color: white; border-radius: 11px; font-weight: bold; "
                                 "font-size: 11px; }")
                             .arg(color.name()));
    // Aligned to the top, the badge stays beside the first line when the text wraps.
    row->addWidget(badge, 0, Qt::AlignTop);
    row->addWidget(card::label(QString::fromStdString(bullet), 12, QFont::Normal, card::secondaryTextColor(), this), 1);
    bullets->addLayout(row);
  }
  column->addLayout(bullets);
  addFailureBlock(column);
  // The stretch takes up the spare height, which keeps the text at the top and Skip at the bottom
  // edge.
  column->addStretch(1);
  addSkip(column);
}

// Sets up the places first and fills them after. The failure block and Skip are made once here, so
// they keep their place and their focus when the page turns.
void InteractiveTutorialSystemInstructionView::buildSequence() {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(14);
  auto* dynamic = new QVBoxLayout();
  dynamic->setSpacing(14);
  activeSlot_ = dynamic;
  column->addLayout(dynamic);
  addFailureBlock(column);
  auto* footerSlot = new QVBoxLayout();
  column->addLayout(footerSlot);
  column->addStretch(1);
  footer_ = new QWidget(this);
  footerSlot->addWidget(footer_);
  addSkip(column);
  // activeSlot_ and footer_ must be in place by now, as the rebuild uses both without a check.
  rebuildActiveItem();
  // From here on the signal alone redraws the page, so the panel also follows an index changed by
  // something other than its own buttons. With this panel as the context object, the connection
  // ends when the panel is destroyed.
  connect(&state_, &InteractiveTutorialSelectorSequenceState::activeIndexChanged, this, [this](int index) {
    rebuildActiveItem();
    // A change before the panel was first shown is not logged; showEvent() then reports the index
    // the panel opens with.
    if (appeared_)
      log().info("[InteractiveTutorialSelectorSequence] active item changed step=%{public}s activeIndex=%ld "
                 "description=%{public}s",
                 toString(step_.id), static_cast<long>(index), seq::activeDescription(index));
  });
}

void InteractiveTutorialSystemInstructionView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A widget gets a show event each time it is shown again, but only the first one is logged.
  if (!sequence_ || appeared_) return;
  appeared_ = true;
  log().info("[InteractiveTutorialSelectorSequence] appeared step=%{public}s activeIndex=%ld total=%ld",
             toString(step_.id), static_cast<long>(state_.activeIndex()), static_cast<long>(seq::itemCount()));
}

// Builds the page and the footer afresh from the index. Nothing is carried over from the old page
// but the knowledge of which footer button had the focus.
void InteractiveTutorialSystemInstructionView::rebuildActiveItem() {
  const int index = state_.activeIndex();
  clear(activeSlot_);

  // Header: the title over the progress label, the one counter.
  auto* header = new QHBoxLayout();
  auto* titles = new QVBoxLayout();
  titles->setSpacing(4);
  titles->addWidget(card::label(QString::fromStdString(step_.title), 17, QFont::DemiBold, primaryText, this));
  titles->addWidget(card::label(QString::fromStdString(seq::progressLabel(index)), 11, QFont::Medium,
                                card::secondaryTextColor(), this));
  header->addLayout(titles, 1);
  activeSlot_->addLayout(header);
  activeSlot_->addWidget(divider(this));

  // Indexes 0 and 1 are the intro pages and seq::requiredIndex is the warning. instructionIndex()
  // turns a page index into a slide index, and a page it has no slide for gets the fallback card.
  QWidget* content = nullptr;
  if (index == 0 || index == 1) content = introCard(index);
  else if (index == seq::requiredIndex) content = requiredCard();
  else if (const auto slide = seq::instructionIndex(index)) content = instructionCard(*slide);
  else content = fallbackCard();
  activeSlot_->addWidget(content);

  // Footer: Back, then Continue (or the last item's hint). Reached with
  // Tab; a page turned from the keyboard keeps the focus on its footer.
  QWidget* focused = QApplication::focusWidget();
  // The null test matters: on the first page back_ is null, and with nothing focused null would
  // equal null and count as a focused Back. Both are compared before the old buttons are put away.
  const bool backFocused = focused && focused == back_, continueFocused = focused && focused == continue_;
  // A widget holds one layout at a time, and a new one is refused while the old one is still
  // installed. On the first run there is none, and deleting null does nothing.
  delete footer_->layout();
  // The click that led here may still be running inside one of these buttons, so they are deleted
  // later and not on the spot.
  for (QWidget* child : footer_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) child->deleteLater();
  auto* row = new QHBoxLayout(footer_);
  row->setContentsMargins(0, 0, 0, 0);
  back_ = nullptr;
  continue_ = nullptr;
  // The first page has nothing before it and gets no Back.
  if (index > 0) {
    back_ = new QPushButton(style()->standardIcon(QStyle::SP_ArrowLeft), "Back", footer_);
    back_->setFocusPolicy(Qt::TabFocus);
    connect(back_, &QPushButton::clicked, this, [this] { page(-1); });
    row->addWidget(back_);
  }
  row->addStretch(1);
  if (index < seq::itemCount() - 1) {
    continue_ = new QPushButton(style()->standardIcon(QStyle::SP_MediaPlay),
                                index == seq::requiredIndex ? "I understand" : "Continue", footer_);
    continue_->setFocusPolicy(Qt::TabFocus);
    continue_->setDefault(true);
    connect(continue_, &QPushButton::clicked, this, [this] { page(+1); });
    row->addWidget(continue_);
  } else {
    row->addWidget(card::label("Now press Select in the Bluetooth selector.", 12, QFont::DemiBold,
                               card::secondaryTextColor(), footer_));
  }
  // The focus stays on the same button if the new page has it, and goes to the other one if not:
  // Back on the second page leads to the first, where only Continue is left. If neither had the
  // focus, it is left alone.
  QPushButton* keep = backFocused       ? (back_ ? back_ : continue_)
                      : continueFocused ? (continue_ ? continue_ : back_)
                                        : nullptr;
  if (keep) {
    keep->show();  // a child added to a shown window shows only later, too late for the focus
    keep->setFocus(Qt::TabFocusReason);
  }
}

// Moves the shared index and nothing else; the page is redrawn when the state signals the change.
void InteractiveTutorialSystemInstructionView::page(int delta) {
  const int from = state_.activeIndex();
  // The clamp also brings a stray index back into range: were there 9 items and the index 12, Back
  // would ask for 11 and land on 8.
  const int to = std::clamp(from + delta, 0, seq::itemCount() - 1);
  log().info("[InteractiveTutorialSelectorSequence] %{public}s tapped from=%ld to=%ld description=%{public}s",
             delta < 0 ? "back" : "next", static_cast<long>(from), static_cast<long>(to), seq::activeDescription(from));
  state_.setActiveIndex(to, step_, delta < 0 ? "selector Back button" : "selector Continue button");
}

QWidget* InteractiveTutorialSystemInstructionView::introCard(int index) {
  // The index is not checked here: the caller passes 0 or 1, so introPages() must hold at least
  // two entries.
  const QString text = QString::fromStdString(seq::introPages()[index]);
  auto* frame = roundedCard("rgba(255,255,255,18)", "rgba(255,255,255,46)", 1, 18, 14, this);
  auto* column = static_cast<QVBoxLayout*>(frame->layout());
  auto* phone = new QLabel(frame);
  phone->setPixmap(QIcon(":/BluetoothPanel/iphone.svg").pixmap(34, 34));
  column->addWidget(phone);
  column->addWidget(card::label(text, 15, QFont::DemiBold, primaryText, frame));
  column->addWidget(card::label("Take these one at a time. Velmora will keep the next action focused.", 12,
                                QFont::Normal, card::secondaryTextColor(), frame));
  log().info("[InteractiveTutorialSelectorSequence] intro displayed index=%ld text=%{public}s",
             static_cast<long>(index), text.toStdString());
  return frame;
}

QWidget* InteractiveTutorialSystemInstructionView::requiredCard() {
  auto* frame = roundedCard("rgba(255,69,58,31)", "rgba(255,69,58,230)", 2, 18, 12, this);
  auto* column = static_cast<QVBoxLayout*>(frame->layout());
  column->addWidget(card::label(QString(QChar(0x26A0)) + " Required before connecting", 13, QFont::Bold, red, frame));
  column->addWidget(card::label("Forget this computer on your iPhone first.", 15, QFont::Bold, primaryText, frame));
  column->addWidget(card::label("If this computer is already in your iPhone's My Devices, tap the info button next to "
                                "it and choose Forget This Device before continuing.",
                                12, QFont::DemiBold, red, frame));
  auto* checklist = new QFrame(frame);
  // The list has a name of its own, so the card's red border and fill do not apply to it.
  checklist->setObjectName("selector-checklist");
  checklist->setStyleSheet("#selector-checklist { background: rgba(255,255,255,18); border-radius: 8px; }");
  auto* items = new QVBoxLayout(checklist);
  items->setContentsMargins(14, 14, 14, 14);
  items->setSpacing(8);
  const std::pair<QChar, const char*> rows[] = {{QChar(0x25AF), "Open Settings > Bluetooth on your iPhone"},
                                                {QChar(0x2716), "Forget this computer first if it is already listed"},
                                                {QChar(0x25C9), "Keep the Bluetooth screen open"}};
  for (const auto& [symbol, text] : rows)
    items->addWidget(
        card::label(QString(symbol) + "  " + text, 12, QFont::DemiBold, card::secondaryTextColor(), checklist));
  column->addWidget(checklist);
  // Logged at error level each time the page is built, also when the user comes back to it; it
  // does not mean that a step failed.
  log().error("[InteractiveTutorialSelectorSequence] required warning displayed step=%{public}s", toString(step_.id));
  return frame;
}

// The index counts slides, not pages; rebuildActiveItem() has already converted it.
QWidget* InteractiveTutorialSystemInstructionView::instructionCard(int index) {
  const auto& slide = seq::instructionSteps()[index];
  // The alert label alone turns the slide red and bold and gives it the thicker border. isRequired
  // goes to the log and changes nothing on screen.
  const bool alert = slide.alertLabel.has_value();
  const QColor tone = alert ? red : blue;
  auto* frame = alert ? roundedCard("rgba(255,255,255,18)", "rgba(255,69,58,230)", 2, 16, 12, this)
                      : roundedCard("rgba(255,255,255,18)", "rgba(255,255,255,46)", 1, 16, 12, this);
  // Both kinds of card have the same object name, so this property is what tells them apart.
  frame->setProperty("alert", alert);
  auto* column = static_cast<QVBoxLayout*>(frame->layout());
  auto* chips = new QHBoxLayout();
  chips->setSpacing(8);
  auto* context = card::chip(QString::fromStdString(slide.context), tone, frame,
                             {.opacity = 0.14, .vertical = 5, .horizontal = 9, .radius = 10});
  chips->addWidget(context);
  if (alert)
    chips->addWidget(card::label(QString(QChar(0x26A0)) + " " + QString::fromStdString(*slide.alertLabel), 11,
                                 QFont::Bold, red, frame));
  chips->addStretch(1);
  column->addLayout(chips);
  column->addWidget(card::label(QString::fromStdString(slide.title), 15, QFont::Bold, primaryText, frame));
  column->addWidget(card::label(QString::fromStdString(slide.detail), 12, alert ? QFont::DemiBold : QFont::Normal,
                                alert ? red : card::secondaryTextColor(), frame));
  column->addWidget(selectorMediaView(index));
  log().info("[InteractiveTutorialSelectorSequence] instruction displayed index=%ld context=%{public}s "
             "title=%{public}s required=%{bool}d alertLabel=%{public}s",
             static_cast<long>(index), slide.context, slide.title, slide.isRequired, slide.alertLabel.value_or("none"));
  return frame;
}

// Gives an empty widget without media, a player for a video asset, and otherwise a framed view
// with a preview button. There is a widget in each case, so the caller adds the result without a
// check.
QWidget* InteractiveTutorialSystemInstructionView::selectorMediaView(int index) {
  const auto& slide = seq::instructionSteps()[index];
  // Slides are numbered from 1 with the two intro pages and the warning counted ahead of them, so
  // slide index 0 is number 4.
  const long slideNumber = index + 4;
  if (!slide.media) {
    auto* empty = new QWidget(this);
    // A height of 0 lets the caller add the widget as usual while it shows nothing.
    empty->setFixedHeight(0);
    log().info("[InteractiveTutorialSelectorSequence] media skipped slide=%ld index=%ld title=%{public}s "
               "reason=no-local-video-configured",
               slideNumber, static_cast<long>(index), slide.title);
    return empty;
  }
  const auto& media = *slide.media;
  const std::string source = "selector-slide-" + std::to_string(slideNumber);
  // A ratio under 1 means taller than wide. The result is used in the log line only, not for the
  // layout.
  const bool portrait =
      media.kind == InteractiveTutorialMediaKind::loopingVideo && media.aspectRatio && *media.aspectRatio < 1;
  log().info("[InteractiveTutorialSelectorSequence] local media attached slide=%ld title=%{public}s media=%{public}s "
             "height=%f isPortrait=%{bool}d",
             slideNumber, slide.title, media.mediaDescription(), media.preferredDisplayHeight, portrait);
  // A video returns here and gets neither the frame nor the preview button built below.
  if (const auto asset = media.tutorialVideoAsset())
    return new TutorialVideoPlayerView(*asset, media.preferredDisplayHeight, source, true, this);
  auto* frame = new QFrame(this);
  frame->setObjectName("selector-media");
  frame->setFixedHeight(static_cast<int>(media.preferredDisplayHeight));
  frame->setStyleSheet("#selector-media { background: rgba(0,0,0,230); border: 1px solid rgba(255,255,255,31); "
                       "border-radius: 8px; }");
  auto* stack = new QGridLayout(frame);
  // The margin of 1 keeps the media from covering the frame's 1 pixel border.
  stack->setContentsMargins(1, 1, 1, 1);
  stack->addWidget(new InteractiveTutorialMediaAttachmentView(media, frame), 0, 0);
  auto* open = new QPushButton(QString(QChar(0x2922)), frame);
  open->setToolTip("Open large preview");
  open->setAccessibleName(QString::fromStdString("Open large preview for " + slide.title));
  // The button shares the grid cell with the media and so lies over its top right corner; raise()
  // makes sure it is drawn and clicked first.
  stack->addWidget(open, 0, 0, Qt::AlignTop | Qt::AlignRight);
  open->raise();
  const std::string title = slide.title;
  // The click comes after this function has returned, so the lambda keeps its own copies of the
  // media and the texts.
  connect(open, &QPushButton::clicked, this, [this, media, title, slideNumber, source] {
    log().info("[InteractiveTutorialSelectorSequence] large media preview tapped slide=%ld title=%{public}s "
               "media=%{public}s",
               slideNumber, title, media.mediaDescription());
    // The controller is made at the first click and then kept, so later previews on this panel go
    // through the same one.
    if (!largePreview_) largePreview_ = std::make_unique<InteractiveTutorialLargeMediaPreviewController>();
    largePreview_->show(media, title, source);
  });
  return frame;
}

// Reached when the index fits no intro page, warning or slide. The step's own text is shown so
// that the page is not left blank, and Back still works from here if the index is above 0.
QWidget* InteractiveTutorialSystemInstructionView::fallbackCard() {
  log().error("[InteractiveTutorialSelectorSequence] fallback displayed activeIndex=%ld total=%ld",
              static_cast<long>(state_.activeIndex()), static_cast<long>(seq::itemCount()));
  return card::label(QString::fromStdString(step_.body), 12, QFont::Normal, card::secondaryTextColor(), this);
}

}  // namespace velmora
