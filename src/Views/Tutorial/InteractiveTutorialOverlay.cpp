/*
 * Shows the current tutorial step over the page as three stacked siblings: a click shield, this
 * painted layer, and a card with real buttons. A state change in the coordinator, a resize or a
 * move runs refresh(), which starts a fade from what is on screen, works out the layout and the
 * hole, masks the shield, rebuilds the card if its key changed and restacks the layers. One
 * animation bobs the arrow; the other takes stepProgress_ from 0 to 1, which blends the dim, the
 * hole and the card's opacity. The card's buttons call the coordinator, and its signal brings the
 * overlay up to date.
 */
#include "Views/Tutorial/InteractiveTutorialOverlay.h"

#include <QEvent>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <algorithm>
#include <cmath>

#include "Onboarding/InteractiveTutorialCoordinator.h"
#include "Onboarding/InteractiveTutorialGeometry.h"
#include "Utilities/VelmoraLogger.h"
#include "Views/Controls/GlowSweep.h"
#include "Views/Tutorial/InteractiveTutorialCardParts.h"

namespace velmora {

namespace {

// Tab and Shift+Tab go round a message card's own buttons: the page under
// the dim takes nothing until the card is answered.
class TutorialCardTabRing : public QObject {
 public:
  // The ring keeps bare pointers, so it must not outlive the buttons. Its parent is the card that
  // holds them, so they all go together.
  TutorialCardTabRing(std::vector<QPushButton*> buttons, QObject* parent)
      : QObject(parent), buttons_(std::move(buttons)) {
    for (QPushButton* b : buttons_) b->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key != Qt::Key_Tab && key != Qt::Key_Backtab) return false;
    const auto at = std::find(buttons_.begin(), buttons_.end(), watched);
    if (at == buttons_.end()) return false;
    const auto n = std::ptrdiff_t(buttons_.size());
    const auto i = std::distance(buttons_.begin(), at);
    // The modulo wraps both ways: with 3 buttons, Tab on index 2 gives (2 + 1) % 3 = 0, and
    // Shift+Tab on index 0 gives (0 + 2) % 3 = 2. Adding n - 1 rather than taking 1 away keeps the
    // value from going negative.
    buttons_[std::size_t((i + (key == Qt::Key_Tab ? 1 : n - 1)) % n)]->setFocus(
        key == Qt::Key_Tab ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    // True stops Qt's own focus walk, which would carry the focus out of the card.
    return true;
  }

 private:
  std::vector<QPushButton*> buttons_;
};

// The control as its label reads on screen; the user never sees the target's code name.
QString waitingForControl(InteractiveTutorialTarget target) {
  switch (target) {
    case InteractiveTutorialTarget::easyConnectKeyboard: return "Waiting for the Connect Keyboard button";
    case InteractiveTutorialTarget::easySetupMouseControl: return "Waiting for the Setup Mouse Control button";
    case InteractiveTutorialTarget::bluetoothPrepareButton: return "Waiting for the Prepare Bluetooth button";
    case InteractiveTutorialTarget::bluetoothChooseIPhoneButton: return "Waiting for the Choose iPhone… button";
    case InteractiveTutorialTarget::easyAirPlayCard: return "Waiting for the AirPlay card";
  }
  // The switch has no default label, so a compiler can warn about a target without a text; a value
  // outside the enum ends up here.
  return "Waiting";
}


namespace geo = tutorial_geometry;
namespace card = tutorial_card;

// Takes every click that reaches it and does nothing with it.
class ClickShield : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  // A plain widget ignores mouse events, and an ignored press travels on to the parent; accepting
  // it ends it here.
  void mousePressEvent(QMouseEvent* e) override { e->accept(); }
  void mouseReleaseEvent(QMouseEvent* e) override { e->accept(); }
  void mouseDoubleClickEvent(QMouseEvent* e) override { e->accept(); }
};

// A card's own buttons take clicks; the rest of it keeps them from the page
// under the dim, as the shield does.
class TutorialCardFrame : public QFrame {
 public:
  using QFrame::QFrame;

 protected:
  // A press that a child of the card ignores comes up to here and stops.
  void mousePressEvent(QMouseEvent* e) override { e->accept(); }
  void mouseReleaseEvent(QMouseEvent* e) override { e->accept(); }
  void mouseDoubleClickEvent(QMouseEvent* e) override { e->accept(); }
};

QColor accent() { return tutorial_card::accentColor(); }

const Logger& log() { return VelmoraLogger::easyMode(); }

}  // namespace

InteractiveTutorialOverlay::InteractiveTutorialOverlay(InteractiveTutorialCoordinator& coordinator, bool pulse,
                                                       QWidget* parent)
    : QWidget(parent), coordinator_(coordinator), pulse_(pulse) {
  setObjectName("interactive-tutorial-overlay");
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  // The shield, like the card later, is a child of the parent and not of this widget:
  // WA_TransparentForMouseEvents shuts out mouse events for a widget's children too, so neither
  // could take a click from in here.
  shield_ = new ClickShield(parent);
  shield_->setObjectName("interactive-tutorial-click-shield");
  shield_->hide();
  arrowAnimation_ = new QVariantAnimation(this);
  // The offset swings from -2 to 8 pixels in 650 ms, and the finished handler below sends it back
  // the same way.
  arrowAnimation_->setStartValue(-2.0);
  arrowAnimation_->setEndValue(8.0);
  arrowAnimation_->setDuration(650);
  arrowAnimation_->setEasingCurve(QEasingCurve::InOutQuad);
  connect(arrowAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    arrowOffset_ = v.toDouble();
    // Only the arrow moves: the area it bobs in is all that is drawn again.
    if (layout_ == Layout::spotlight && hole_) {
      const QPointF centre = geo::easyArrowPlacement(*hole_, QSizeF(size())).center;
      // The box reaches 42 pixels above and below the arrow's resting centre. The glyph's cell
      // needs 30 of them and the swing up to 8 more, so 38 fit. While a step change moves the
      // hole, that animation's full update() covers the arrow as well.
      update(QRectF(centre - QPointF(32, 42), QSizeF(64, 84)).toAlignedRect());
    }
  });
  // Forth and back, while the spotlight is on screen.
  connect(arrowAnimation_, &QVariantAnimation::finished, this, [this] {
    // Returning here ends the swinging; runArrowWhileSeen() starts it again once a spotlight is
    // back on screen.
    if (layout_ != Layout::spotlight || !isVisible()) return;
    arrowAnimation_->setDirection(arrowAnimation_->direction() == QAbstractAnimation::Forward
                                      ? QAbstractAnimation::Backward
                                      : QAbstractAnimation::Forward);
    // Starting a finished animation rewinds it for its direction: forward runs from -2, backward
    // from 8.
    arrowAnimation_->start();
  });
  stepAnimation_ = new QVariantAnimation(this);
  stepAnimation_->setStartValue(0.0);
  stepAnimation_->setEndValue(1.0);
  stepAnimation_->setDuration(stepChangeMilliseconds);
  stepAnimation_->setEasingCurve(QEasingCurve::InOutQuad);
  connect(stepAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    stepProgress_ = v.toDouble();
    // The card carries an opacity effect only if it was built during a step change, so the cast
    // may well give null.
    if (card_)
      if (auto* fade = qobject_cast<QGraphicsOpacityEffect*>(card_->graphicsEffect())) fade->setOpacity(stepProgress_);
    update();
  });
  // Done: nothing of the change is left to cost a frame.
  connect(stepAnimation_, &QVariantAnimation::finished, this, [this] {
    stepProgress_ = 1;
    // fromDimAlpha_ can keep its old value: at progress 1 the blend gives the new alpha whatever
    // it started from.
    fromHole_.reset();
    if (card_) card_->setGraphicsEffect(nullptr);
    update();
  });
  connect(&coordinator_, &InteractiveTutorialCoordinator::stateChanged, this, [this] { refresh(); });
  // This first call takes in a step that is already under way, and shows it without a fade.
  refresh();
}

InteractiveTutorialOverlay::~InteractiveTutorialOverlay() {
  // Both belong to the parent widget, so destroying this layer would leave them behind. If the
  // parent has deleted them first, the QPointers are null and delete does nothing.
  delete shield_.data();
  delete card_.data();
}

// True for waiting and external steps as well. It is false as soon as the step is gone, even while
// the last dim still fades out.
bool InteractiveTutorialOverlay::drawsSomething() const { return coordinator_.currentStep() != nullptr; }

bool InteractiveTutorialOverlay::event(QEvent* e) {
  const bool handled = QWidget::event(e);
  switch (e->type()) {
    // The hole is in this layer's coordinates and the card's place is in the parent's, so a new
    // size and a new position both call for a fresh layout.
    case QEvent::Resize:
    case QEvent::Move: refresh(); break;
    // Raising this layer alone would put it over its own card, so a restack from outside sets the
    // three in order again.
    case QEvent::ZOrderChange: syncLayers(); break;
    case QEvent::Show:
      syncLayers();
      runArrowWhileSeen();
      break;
    case QEvent::Hide: runArrowWhileSeen(); break;
    default: break;
  }
  return handled;
}

// The shield right under this layer, the card right over it.
void InteractiveTutorialOverlay::syncLayers() {
  // syncing_ makes a nested call return at once, should moving the siblings bring another layer
  // event to this widget. The shield is null if the parent deleted it first.
  if (syncing_ || !shield_) return;
  syncing_ = true;
  shield_->setGeometry(geometry());
  shield_->stackUnder(this);
  if (card_) card_->raise();
  syncing_ = false;
}

bool InteractiveTutorialOverlay::stepChangeRunning() const {
  return stepAnimation_->state() == QAbstractAnimation::Running;
}

// Alphas out of 255. Of the layouts that dim, a message darkens the page most (184, about 72%) and
// an external step least (46, about 18%).
int InteractiveTutorialOverlay::dimAlpha(Layout layout) const {
  switch (layout) {
    case Layout::message: return 184;
    case Layout::external: return 46;
    case Layout::waiting: return 158;
    case Layout::spotlight: return 168;
    case Layout::none: return 0;
  }
  return 0;
}

// The hole as drawn: on its way from the last step's while the change runs.
std::optional<QRectF> InteractiveTutorialOverlay::shownHole() const {
  // Without a hole at both ends there is nothing to travel between: a new hole then shows at its
  // final place at once, and one that is gone vanishes at once.
  if (!hole_ || !fromHole_ || stepProgress_ >= 1) return hole_;
  const double t = stepProgress_;
  // The mix is linear because t has already been eased by the animation. With left edges at 100
  // and 300 and t = 0.25, the drawn edge is 100 + 200 * 0.25 = 150.
  auto mix = [t](double a, double b) { return a + (b - a) * t; };
  return QRectF(QPointF(mix(fromHole_->left(), hole_->left()), mix(fromHole_->top(), hole_->top())),
                QPointF(mix(fromHole_->right(), hole_->right()), mix(fromHole_->bottom(), hole_->bottom())));
}

// Keyed on the step: the first look at it, and changes of its layout or
// target frames within one step, are not animated.
void InteractiveTutorialOverlay::beginStepChange() {
  const InteractiveTutorialStep* step = coordinator_.currentStep();
  const std::optional<InteractiveTutorialStepID> id = step ? std::optional(step->id) : std::nullopt;
  // The outer optional is empty until the first call, the inner one when there is no step. Going
  // from a step to none therefore counts as a change, and the dim fades out.
  if (shownStep_ && *shownStep_ == id) return;
  const bool first = !shownStep_;
  shownStep_ = id;
  if (first) return;
  if (step) log().info("[InteractiveTutorialOverlay] step changed step=%{public}s", toString(step->id));
  const double t = stepProgress_;
  // The new change starts from what is on screen, even halfway through an earlier one: a dim on
  // its way from 0 to 184 stands at 92 when t = 0.5, and 92 becomes the start. layout_, hole_ and
  // stepProgress_ must still be those of the old step here.
  fromDimAlpha_ = int(std::lround(fromDimAlpha_ + (dimAlpha(layout_) - fromDimAlpha_) * t));
  fromHole_ = shownHole();
  // Stopped first, because start() does nothing to an animation that is already running.
  stepAnimation_->stop();
  stepProgress_ = 0;
  stepAnimation_->start();
}

// The order of the steps matters: the fade needs the old layout and hole, the shield and the card
// need the new ones, and the card must exist before syncLayers() can raise it.
void InteractiveTutorialOverlay::refresh() {
  const InteractiveTutorialStep* step = coordinator_.currentStep();
  const QSizeF size = this->size();
  const Layout before = layout_;
  beginStepChange();
  hole_.reset();
  targetFrame_.reset();
  if (!step) {
    layout_ = Layout::none;
  } else if (step->kind.kase == InteractiveTutorialStepKind::Case::message) {
    layout_ = Layout::message;
  } else if (step->kind.kase == InteractiveTutorialStepKind::Case::spotlight) {
    targetFrame_ = geo::easyLocalFrame(coordinator_.widgetTargetFrames(), step->kind.target, size);
    // Without a usable frame for the target the step waits. Each later refresh() looks again, so
    // the spotlight appears once the coordinator signals that the frame has come.
    layout_ = targetFrame_ ? Layout::spotlight : Layout::waiting;
    // rebuildCard() and paintEvent() dereference hole_ in the spotlight layout without a check, so
    // the layout and the hole must be set together.
    if (targetFrame_) hole_ = geo::easyPaddedTargetFrame(*targetFrame_, size);
  } else {
    layout_ = Layout::external;
  }
  // Only a change of layout is logged, since refresh() also runs for each move and resize.
  if (layout_ != before && step) {
    const std::string id = toString(step->id);
    if (layout_ == Layout::spotlight)
      log().info("[InteractiveTutorialOverlay] spotlight installed step=%{public}s targetFrame=%{public}s "
                 "hole=%{public}s proxyWidth=%f proxyHeight=%f",
                 id, InteractiveTutorialCoordinator::rectDescription(*targetFrame_),
                 InteractiveTutorialCoordinator::rectDescription(*hole_), size.width(), size.height());
    else if (layout_ == Layout::waiting)
      log().info("[InteractiveTutorialOverlay] waiting for widget target step=%{public}s target=%{public}s", id,
                 toString(step->kind.target));
    else if (layout_ == Layout::external)
      log().info("[InteractiveTutorialOverlay] Easy Mode blocked for external tutorial step=%{public}s", id);
  }
  runArrowWhileSeen();
  // The waiting card is painted; screen readers read it from the overlay.
  if (layout_ == Layout::waiting && step) {
    setAccessibleName(QString::fromStdString(step->title));
    setAccessibleDescription(waitingForControl(step->kind.target));
  } else {
    // Without this, a screen reader would still be told of a wait that is over.
    setAccessibleName({});
    setAccessibleDescription({});
  }

  if (shield_) {
    if (layout_ == Layout::none) {
      shield_->hide();
    } else {
      // Without a hole the region is the whole layer, so waiting and external steps block the page
      // completely.
      QRegion region(QRect(QPoint(0, 0), this->size()));
      // A widget gets no mouse events where its mask leaves it out, so clicks in the hole reach
      // the real control. toAlignedRect() rounds outwards: a hole from 10.4 to 50.2 opens the
      // pixels from 10 up to 51.
      if (hole_) region -= QRegion(hole_->toAlignedRect());
      shield_->setMask(region);
      shield_->show();
    }
  }
  rebuildCard();
  syncLayers();
  update();
}

// An arrow nobody sees costs no frames.
void InteractiveTutorialOverlay::runArrowWhileSeen() {
  // isVisible() is also false while an ancestor is hidden. The state is tested below so that
  // repeated calls do not disturb a swing under way.
  const bool seen = layout_ == Layout::spotlight && isVisible();
  if (seen && arrowAnimation_->state() != QAbstractAnimation::Running) arrowAnimation_->start();
  else if (!seen && arrowAnimation_->state() != QAbstractAnimation::Stopped) arrowAnimation_->stop();
}

void InteractiveTutorialOverlay::rebuildCard() {
  // A change that leaves the card as it is (new frames of other targets,
  // an ignored event) keeps it, so that a click on it is never lost.
  const InteractiveTutorialStep* current = coordinator_.currentStep();
  // The key holds what the card's content and place depend on. The step counts by its id alone,
  // and the layer's origin is in it because the card is placed in the parent's coordinates.
  CardKey key{current ? std::optional(current->id) : std::nullopt,
              layout_,
              coordinator_.failureMessage(),
              hole_,
              size(),
              geometry().topLeft()};
  if (card_ && key == cardKey_) return;
  cardKey_ = key;
  // Later: the card's own button may be the one reporting this change.
  if (card_) {
    // hide() takes the old card off the screen at once, while deleteLater() waits for the event
    // loop. The pointer is cleared by hand because a QPointer turns null only when the object is
    // really gone.
    card_->hide();
    card_->deleteLater();
    card_ = nullptr;
  }
  const InteractiveTutorialStep* step = coordinator_.currentStep();
  const bool message = layout_ == Layout::message;
  if (layout_ == Layout::waiting && step && parentWidget()) {
    buildWaitingSkip(*step);
    return;
  }
  // External steps get no card here, only the dim and the shield.
  if ((!message && layout_ != Layout::spotlight) || !step || !parentWidget()) return;
  card_ = new TutorialCardFrame(parentWidget());
  card_->setObjectName("interactive-tutorial-card");
  card_->setAccessibleName(QString::fromStdString(step->title));
  // The rule names the card's object name, so its border and background do not spread to the
  // labels inside.
  card_->setStyleSheet("#interactive-tutorial-card { background: rgba(38,38,42,240); border: 3px solid "
                       "rgba(255,255,255,117); border-radius: 8px; }");
  auto* column = new QVBoxLayout(card_);
  column->setContentsMargins(18, 18, 18, 18);
  column->setSpacing(12);
  const bool welcome = step->id == InteractiveTutorialStepID::welcome;
  auto* title = card::label(QString::fromStdString(step->title), welcome ? 26 : 15,
                            welcome ? QFont::Bold : QFont::DemiBold, QColor(242, 242, 247));
  if (welcome) {
    column->addWidget(new GlowSweep(title, Qt::gray, Qt::white, 2.0, 150, GlowSweepDirection::leftToRight,
                                    "interactive-tutorial-welcome-title"));
    log().info("[InteractiveTutorialOverlay] welcome title glow installed step=%{public}s", toString(step->id));
  } else {
    column->addWidget(title);
  }
  if (const auto banner = card::attention(step->attentionStyle))
    column->addWidget(card::chip(banner->symbol + " " + banner->text, banner->color), 0, Qt::AlignLeft);
  column->addWidget(card::label(QString::fromStdString(step->body), 13, QFont::Normal, card::secondaryTextColor()));
  if (step->media) column->addWidget(card::mediaFrame(*step->media));
  if (!step->bullets.empty()) {
    auto* bullets = new QVBoxLayout();
    bullets->setSpacing(8);
    for (const auto& bullet : step->bullets) {
      auto* row = new QHBoxLayout();
      row->setSpacing(8);
      auto* dot = new QWidget();
      dot->setFixedSize(5, 5);
      dot->setStyleSheet(
          QString("background: %1; border-radius: 2px;").arg(card::attentionColor(step->attentionStyle).name()));
      auto* dotColumn = new QVBoxLayout();
      // The top margin lowers the dot to the first line of text, and the stretch under it keeps it
      // there when the text wraps.
      dotColumn->setContentsMargins(0, 7, 0, 0);
      dotColumn->addWidget(dot);
      dotColumn->addStretch(1);
      row->addLayout(dotColumn);
      row->addWidget(card::label(QString::fromStdString(bullet), 12, QFont::Normal, card::secondaryTextColor()), 1);
      bullets->addLayout(row);
    }
    column->addLayout(bullets);
  }
  // The failure text is part of the card key, so a new or cleared failure builds a new card.
  if (const auto& failure = coordinator_.failureMessage()) {
    column->addWidget(card::label(QString::fromStdString(*failure), 12, QFont::DemiBold, QColor(255, 149, 0)));
    auto* retry = new QPushButton("Retry step");
    connect(retry, &QPushButton::clicked, this, [this] { coordinator_.retryCurrentFailure("widget overlay retry"); });
    column->addWidget(retry, 0, Qt::AlignLeft);
  }
  // Every card can end the tutorial, not only Escape, which nothing shows.
  auto* actions = new QHBoxLayout();
  auto* skip = new QPushButton("Skip tutorial");
  skip->setFlat(true);
  // Outside a dialog, a focused push button answers Space but not Return unless it is a default or
  // autoDefault button.
  skip->setAutoDefault(true);
  connect(skip, &QPushButton::clicked, this, [this] { coordinator_.skipActiveTutorial("widget overlay Skip"); });
  actions->addWidget(skip);
  actions->addStretch(1);
  QPushButton* primaryButton = nullptr;
  // A message has no lit control to press, so it gets this button even if the step gives it no
  // title; a spotlight card gets one only with a title.
  if (message || !step->kind.primaryActionTitle.empty()) {
    primaryButton = makePrimaryButton(*step);
    actions->addWidget(primaryButton);
  }
  column->addLayout(actions);
  const int width =
      int(message ? geo::easyMessageCardWidth(this->width()) : geo::easySpotlightCardWidth(this->width()));
  card_->setFixedWidth(width);
  // Wrapped lines need the height at this width, not at the wider one they would like.
  const int height = card_->heightForWidth(width);
  // heightForWidth() gives -1 when nothing in the layout depends on the width; the size hint
  // serves then.
  card_->setFixedHeight(height > 0 ? height : card_->sizeHint().height());
  const QRect area = geometry();
  if (message) {
    // Half of the room left over goes on each side: in an area 800 wide, a card of 420 leaves 380
    // and starts 190 in from the left.
    card_->move(area.x() + (area.width() - width) / 2, area.y() + (area.height() - card_->height()) / 2);
  } else {
    const QPointF centre = geo::easyCardPosition(*hole_, QSizeF(area.size()), width);
    // The centre is in this layer's coordinates. Taking off half the card's size gives its corner,
    // and adding the area's corner moves it to the parent's coordinates.
    card_->move(area.x() + int(centre.x() - width / 2.0), area.y() + int(centre.y() - card_->height() / 2.0));
    // The card takes clicks for its Skip; where a short window puts it over
    // the lit control, the hole stays open.
    const QRect hole = hole_->toAlignedRect().translated(area.topLeft() - card_->pos());
    if (hole.intersects(card_->rect())) card_->setMask(QRegion(card_->rect()) - QRegion(hole));
  }
  // A card built in the middle of a change joins the fade at its present opacity, and
  // stepAnimation_ carries it on from there.
  if (stepChangeRunning()) {
    auto* fade = new QGraphicsOpacityEffect(card_);
    fade->setOpacity(stepProgress_);
    card_->setGraphicsEffect(fade);
  }
  card_->show();
  if (primaryButton && message) {
    // The card is the one thing to answer: Return or Space answer it.
    const QList<QPushButton*> buttons = card_->findChildren<QPushButton*>();
    // The ring belongs to the card and goes with it. A spotlight card gets none, so Tab can still
    // leave it for the lit control.
    new TutorialCardTabRing(std::vector<QPushButton*>(buttons.begin(), buttons.end()), card_);
  }
  // Without a primary button the focus stays where it was.
  if (primaryButton) primaryButton->setFocus(Qt::OtherFocusReason);
}

// The button is made without a parent; the layout it is added to hands it to the card. A click
// only records an event, and the card changes when the coordinator signals a new state.
QPushButton* InteractiveTutorialOverlay::makePrimaryButton(const InteractiveTutorialStep& step) {
  auto* primary = new QPushButton(QString::fromStdString(step.kind.primaryActionTitle));
  primary->setDefault(true);
  connect(primary, &QPushButton::clicked, this, [this] {
    coordinator_.recordEvent(InteractiveTutorialEvent{InteractiveTutorialEvent::Kind::primaryAction},
                             "widget overlay primary action");
  });
  return primary;
}

// The painted waiting card says what the tour waits for, which may never
// come (a Bluetooth stack that cannot get ready); under it, the way out.
void InteractiveTutorialOverlay::buildWaitingSkip(const InteractiveTutorialStep& step) {
  card_ = new TutorialCardFrame(parentWidget());
  card_->setObjectName("interactive-tutorial-waiting-skip");
  card_->setAccessibleName(QString::fromStdString(step.title));
  card_->setStyleSheet("#interactive-tutorial-waiting-skip { background: rgba(38,38,42,240); border-radius: 8px; }");
  auto* row = new QHBoxLayout(card_);
  row->setContentsMargins(8, 4, 8, 4);
  auto* skip = new QPushButton("Skip tutorial");
  skip->setFlat(true);
  connect(skip, &QPushButton::clicked, this, [this] { coordinator_.skipActiveTutorial("widget overlay Skip"); });
  row->addWidget(skip);
  // A step that can be passed by hand stays passable while its control is missing.
  if (!step.kind.primaryActionTitle.empty()) row->addWidget(makePrimaryButton(step));
  card_->adjustSize();
  const QRect area = geometry();
  // Just below the painted card, which is 80 high about the centre, and inside the window.
  const int top = std::min(area.height() / 2 + 40 + 12, area.height() - card_->height() - 8);
  // In a window too short even for that, the card starts at the top edge rather than above it.
  card_->move(area.x() + (area.width() - card_->width()) / 2, area.y() + std::max(0, top));
  if (stepChangeRunning()) {
    auto* fade = new QGraphicsOpacityEffect(card_);
    fade->setOpacity(stepProgress_);
    card_->setGraphicsEffect(fade);
  }
  card_->show();
}

void InteractiveTutorialOverlay::paintEvent(QPaintEvent*) {
  const InteractiveTutorialStep* step = coordinator_.currentStep();
  const double t = stepProgress_;
  // The same blend as in beginStepChange(): from 184 to 46 at t = 0.5, the dim is 184 - 69 = 115.
  const int dim = int(std::lround(fromDimAlpha_ + (dimAlpha(layout_) - fromDimAlpha_) * t));
  // The shield is already hidden in this layout, so the page takes clicks while the dim fades.
  if (!step || layout_ == Layout::none) {
    // The last step's dim fading out.
    if (t < 1 && dim > 0) QPainter(this).fillRect(rect(), QColor(0, 0, 0, dim));
    return;
  }
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF bounds = rect();
  switch (layout_) {
    case Layout::message: p.fillRect(bounds, QColor(0, 0, 0, dim)); return;
    case Layout::external: p.fillRect(bounds, QColor(0, 0, 0, dim)); return;
    case Layout::waiting: {
      p.fillRect(bounds, QColor(0, 0, 0, dim));
      // Only the card drawn from here on fades in with t; the dim has its own blend.
      p.setOpacity(t);
      const QString title = QString::fromStdString(step->title);
      const QString caption = waitingForControl(step->kind.target);
      // As wide as its longer line, so neither is cut.
      const double textWidth =
          std::max(p.fontMetrics().horizontalAdvance(title), p.fontMetrics().horizontalAdvance(caption));
      // A text 300 wide gives a card of 348, one of 100 gives the minimum of 260, and the layer's
      // width less 16 caps both.
      const double width = std::min(bounds.width() - 16, std::max(260.0, textWidth + 48));
      // buildWaitingSkip() counts on the card ending 40 below the centre, so the height must be
      // changed in both places.
      const QRectF card(bounds.center().x() - width / 2, bounds.center().y() - 40, width, 80);
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(38, 38, 42, 240));
      p.drawRoundedRect(card, 8, 8);
      p.setPen(QColor(242, 242, 247));
      p.drawText(card.adjusted(20, 14, -20, -40), Qt::AlignCenter, title);
      p.setPen(QColor(174, 174, 178));
      p.drawText(card.adjusted(20, 44, -20, -10), Qt::AlignCenter, caption);
      return;
    }
    case Layout::spotlight: break;
    case Layout::none: return;
  }
  // The spotlight layout comes with a hole, so there is a value here at each stage of the change.
  const QRectF hole = *shownHole();
  QPainterPath shade;
  // With odd-even filling, the area inside both shapes counts twice and is left clear, which cuts
  // the hole out of the dim.
  shade.setFillRule(Qt::OddEvenFill);
  shade.addRect(bounds);
  shade.addRoundedRect(hole, 10, 10);
  p.fillPath(shade, QColor(0, 0, 0, dim));
  // The glow: wider, fainter strokes under the ring.
  for (int i = 4; i >= 1; --i) {
    QColor glow = accent();
    // The strokes go from 15 wide at alpha 0.16 (i = 4) to 6 wide at 0.4 (i = 1), so the glow
    // gathers strength towards the ring.
    glow.setAlphaF(0.8 / (i + 1));
    p.setPen(QPen(glow, 3 + i * 3));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(hole, 10, 10);
  }
  p.setPen(QPen(accent(), 3));
  p.drawRoundedRect(hole, 10, 10);

  // Placed from the hole as drawn, so the arrow travels with it during a step change.
  const auto arrow = geo::easyArrowPlacement(hole, bounds.size());
  QFont arrowFont = font();
  arrowFont.setPixelSize(42);
  arrowFont.setWeight(QFont::Black);
  p.setFont(arrowFont);
  p.setPen(accent());
  // A positive offset moves the arrow the way it points: down adds to y, up takes away from it.
  const QPointF arrowCenter = arrow.center + QPointF(0, arrow.pointsDown ? arrowOffset_ : -arrowOffset_);
  p.drawText(QRectF(arrowCenter - QPointF(30, 30), QSizeF(60, 60)), Qt::AlignCenter,
             arrow.pointsDown ? QString(QChar(0x2193)) : QString(QChar(0x2191)));
}

}  // namespace velmora
