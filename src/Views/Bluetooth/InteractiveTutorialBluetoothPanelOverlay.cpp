/*
 * Guides the user through the Bluetooth steps of the tutorial with two surfaces: a spotlight laid
 * over the panel and a separate floating instruction window. The controller listens to the
 * coordinator, and each refresh hands the current step and failure to the spotlight, then shows or
 * hides the instruction window by the kind of step. attach() must come first, since it gives the
 * spotlight its parent and its buttons. Later geometry events re-apply the spotlight's mask and
 * move the instruction window, without waiting for the coordinator.
 */
#include "Views/Bluetooth/InteractiveTutorialBluetoothPanelOverlay.h"

#include <QAbstractButton>
#include <QEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>

#include "App/AppSettings.h"
#include "Onboarding/InteractiveTutorialCoordinator.h"
#include "Utilities/VelmoraLogger.h"
#include "Views/Bluetooth/BluetoothDeviceSelectorDialog.h"
#include "Views/Bluetooth/BluetoothPanelColors.h"
#include "Views/Tutorial/InteractiveTutorialCardParts.h"
#include "Views/Tutorial/InteractiveTutorialSystemInstructionView.h"

namespace velmora {

namespace {

namespace geo = tutorial_geometry;
using Case = InteractiveTutorialStepKind::Case;

const Logger& log() { return VelmoraLogger::easyMode(); }

// Used both to measure the arrow in layoutForDrawing() and to draw it in paintEvent(); the two
// must agree or the glyph no longer fits its rectangle.
QFont arrowFont() {
  QFont font = QGuiApplication::font();
  font.setPixelSize(42);
  font.setWeight(QFont::Black);
  return font;
}

QFont cardFont(int pixelSize, QFont::Weight weight) {
  QFont font = QGuiApplication::font();
  font.setPixelSize(pixelSize);
  font.setWeight(weight);
  return font;
}

const QString leftwardsArrow = QString(QChar(0x2190));

// The screen the window is on, else the primary one, less the space reserved by the system. The
// result is empty when there is no screen, and callers test for that.
QRectF visibleScreenArea(const QWidget* window) {
  const QScreen* screen = window ? window->screen() : nullptr;
  if (!screen) screen = QGuiApplication::primaryScreen();
  return screen ? QRectF(screen->availableGeometry()) : QRectF();
}

}  // namespace

// ------------------------------------------------------------------ spotlight

BluetoothPanelSpotlightView::BluetoothPanelSpotlightView(QWidget* parent) : QWidget(parent) {
  setObjectName("interactiveTutorialOverlay");
  setAttribute(Qt::WA_NoSystemBackground);
  // Lets clicks through until the first setState() works out the real hit rule.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

// Stores the buttons without recomputing the hit rule; attach() follows up with a refresh that
// does.
void BluetoothPanelSpotlightView::setButtons(QAbstractButton* prepare, QAbstractButton* chooseIPhone) {
  prepareButton_ = prepare;
  chooseIPhoneButton_ = chooseIPhone;
}

void BluetoothPanelSpotlightView::setState(const InteractiveTutorialStep* step, std::optional<std::string> failure) {
  // Copied, because the pointer belongs to the caller while painting and geometry events need the
  // step later. It must be stored before refreshHitRule(), which reads it.
  activeStep_ = step ? std::optional<InteractiveTutorialStep>(*step) : std::nullopt;
  failureMessage_ = std::move(failure);
  refreshHitRule();
  update();
}

std::optional<QRectF> BluetoothPanelSpotlightView::targetFrame(InteractiveTutorialTarget target) const {
  QAbstractButton* button = nullptr;
  if (target == InteractiveTutorialTarget::bluetoothPrepareButton) button = prepareButton_;
  if (target == InteractiveTutorialTarget::bluetoothChooseIPhoneButton) button = chooseIPhoneButton_;
  QWidget* host = parentWidget();
  // mapTo() requires the host to be an ancestor of the button, so a deleted, unparented or foreign
  // button yields no frame. The result is in the host's coordinates, which are also this view's
  // because the controller keeps the view at the window's full rect.
  if (!button || !host || !button->parentWidget() || !host->isAncestorOf(button)) return std::nullopt;
  return geo::bluetoothPanelRing(QRectF(button->mapTo(host, QPoint(0, 0)), QSizeF(button->size())));
}

// Only a spotlight step looks up a ring. For other steps, or when the button cannot be found, the
// rule is chosen without one.
geo::PanelHitRule BluetoothPanelSpotlightView::hitRule() const {
  const InteractiveTutorialStep* step = activeStep_ ? &*activeStep_ : nullptr;
  std::optional<QRectF> ring;
  if (step && step->kind.kase == Case::spotlight) ring = targetFrame(step->kind.target);
  return geo::bluetoothPanelHitRule(step, ring);
}

// The attribute lets the whole view ignore the mouse, while the mask cuts a hole in a view that
// otherwise takes it. Both are set in each case, since a hole left from an earlier step would stay
// open in a blocked one.
void BluetoothPanelSpotlightView::refreshHitRule() {
  switch (hitRule()) {
    case geo::PanelHitRule::transparent:
      setAttribute(Qt::WA_TransparentForMouseEvents, true);
      clearMask();
      break;
    case geo::PanelHitRule::blocked:
      setAttribute(Qt::WA_TransparentForMouseEvents, false);
      clearMask();
      break;
    case geo::PanelHitRule::ringOpen: {
      setAttribute(Qt::WA_TransparentForMouseEvents, false);
      // Just inside the ring, so that the whole stroke is still painted.
      QPainterPath hole;
      // The ring's pen is 3 wide and centred on its edge, so it reaches 1.5 inwards; an inset of 2
      // clears it. The corner radius drops from 10 to 8 to stay parallel. The frame is
      // dereferenced unchecked, so ringOpen presupposes that a target frame exists.
      hole.addRoundedRect(targetFrame(activeStep_->kind.target)->adjusted(2, 2, -2, -2), 8, 8);
      // Outside the mask the view neither paints nor receives the mouse, so a click in the hole
      // lands on the button below.
      setMask(QRegion(rect()) - QRegion(hole.toFillPolygon().toPolygon()));
      break;
    }
  }
}

// Gives nothing unless a spotlight step is active and its button is found; paintEvent() then draws
// nothing at all.
std::optional<BluetoothPanelSpotlightView::Layout> BluetoothPanelSpotlightView::layoutForDrawing() const {
  if (!activeStep_ || activeStep_->kind.kase != Case::spotlight) return std::nullopt;
  const auto ringDown = targetFrame(activeStep_->kind.target);
  if (!ringDown) return std::nullopt;
  // Laid out with y up, as the panel's card and arrow rules are written, then flipped once.
  const double height = this->height();
  const QRectF bounds(0, 0, width(), height);
  const QRectF ring = geo::flipped(*ringDown, height);
  const QFontMetricsF metrics(arrowFont());
  const QSizeF arrowSize(metrics.horizontalAdvance(leftwardsArrow), metrics.height());
  const QPointF arrowOrigin = geo::bluetoothPanelArrowOrigin(ring, arrowSize, bounds);
  const bool hasFailure = failureMessage_.has_value();
  Layout layout;
  // Takes the unflipped frame, which is already y-down; the arrow and the card come from the y-up
  // rules and need the flip.
  layout.ring = *ringDown;
  layout.arrow = geo::flipped(QRectF(arrowOrigin, arrowSize), height);
  layout.card = geo::flipped(geo::bluetoothPanelCard(ring, bounds, hasFailure), height);
  // Built from the card after its flip, so the rows are y-down as well.
  layout.rows = geo::bluetoothPanelCardRows(layout.card, hasFailure);
  return layout;
}

void BluetoothPanelSpotlightView::paintEvent(QPaintEvent*) {
  const auto layout = layoutForDrawing();
  if (!layout) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath dim;
  // With the odd-even rule the ring's area lies inside two shapes and stays unfilled, so the
  // dimming covers just the surroundings. Alpha 163 of 255 is about 64% black.
  dim.setFillRule(Qt::OddEvenFill);
  dim.addRect(rect());
  dim.addRoundedRect(layout->ring, 10, 10);
  p.fillPath(dim, QColor(0, 0, 0, 163));
  p.setPen(QPen(tutorial_card::accentColor(), 3));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(layout->ring, 10, 10);

  p.setFont(arrowFont());
  p.drawText(layout->arrow, Qt::AlignLeft | Qt::AlignVCenter, leftwardsArrow);

  const auto colors = BluetoothPanelColors::current();
  // Follows the colour the panel really has, and falls back to the stored appearance when the view
  // has no parent.
  QColor background = parentWidget() ? parentWidget()->palette().color(QPalette::Window) : colors.background;
  background.setAlphaF(0.94);
  p.setPen(QPen(QColor(255, 255, 255, 117), 3));
  p.setBrush(background);
  p.drawRoundedRect(layout->card, 8, 8);
  p.setFont(cardFont(18, QFont::DemiBold));
  p.setPen(colors.primaryText);
  p.drawText(layout->rows.title, Qt::AlignLeft | Qt::AlignVCenter, QString::fromStdString(activeStep_->title));
  p.setFont(cardFont(13, QFont::Normal));
  p.setPen(colors.secondaryText);
  p.drawText(layout->rows.body, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
             QString::fromStdString(activeStep_->body));
  // Needs both the row, which the layout reserves when a failure is set, and the text to put in
  // it.
  if (layout->rows.failure && failureMessage_) {
    p.setFont(cardFont(12, QFont::DemiBold));
    p.setPen(QColor(255, 149, 0));
    p.drawText(*layout->rows.failure, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
               QString::fromStdString(*failureMessage_));
  }
}

// Whatever reaches this view was outside the ring: it does nothing.
void BluetoothPanelSpotlightView::mousePressEvent(QMouseEvent* e) { e->accept(); }
// Accepting matters: an ignored mouse event would travel on to the parent panel.
void BluetoothPanelSpotlightView::mouseReleaseEvent(QMouseEvent* e) { e->accept(); }
void BluetoothPanelSpotlightView::mouseDoubleClickEvent(QMouseEvent* e) { e->accept(); }

// ------------------------------------------------------------------ instruction panel

BluetoothSystemInstructionPanel::BluetoothSystemInstructionPanel() = default;

// The window has no parent to delete it. Its content goes with it here, while
// selectorSequenceState_, which that content follows, still exists.
BluetoothSystemInstructionPanel::~BluetoothSystemInstructionPanel() { delete panel_.data(); }

// Both branches return the same computed size; an empty screen changes only what is logged.
QSizeF BluetoothSystemInstructionPanel::resolvedContentSize(const InteractiveTutorialStep& step, const QWidget* host) {
  const QSizeF preferred = step.systemInstructionPanelSize();
  const QRectF screen = visibleScreenArea(host);
  const QSizeF size = geo::instructionPanelSize(preferred, screen);
  if (screen.isEmpty()) {
    log().info("[InteractiveTutorialSystemPanel] size resolved branch=no-screen step=%{public}s width=%f height=%f",
               toString(step.id), preferred.width(), preferred.height());
    return size;
  }
  log().info("[InteractiveTutorialSystemPanel] size resolved branch=clamped step=%{public}s preferredWidth=%f "
             "preferredHeight=%f resolvedWidth=%f resolvedHeight=%f screenWidth=%f screenHeight=%f",
             toString(step.id), preferred.width(), preferred.height(), size.width(), size.height(), screen.width(),
             screen.height());
  return size;
}

// Hidden selectors are left out. A host at (100, 100) sized 400 by 600 and a visible selector at
// (450, 200) sized 300 by 200 join to (100, 100) sized 650 by 600.
QRectF BluetoothSystemInstructionPanel::hostFrame(const QWidget* host) {
  QRectF frame = host->frameGeometry();
  for (const auto* selector : host->findChildren<BluetoothDeviceSelectorDialog*>())
    if (selector->isVisible()) frame = frame.united(selector->frameGeometry());
  return frame;
}

// Replaces the content on every call, even for the same step, but keeps the window. The order is
// fixed: detach the old content, update the sequence state, build the new content, settle the
// size, then place and show the window. Without a host it returns early and leaves an already
// visible window as it is.
void BluetoothSystemInstructionPanel::show(const InteractiveTutorialStep& step,
                                           const std::optional<std::string>& failureMessage, QWidget* host,
                                           InteractiveTutorialCoordinator& coordinator, const std::string& reason) {
  if (!host) {
    log().info("[InteractiveTutorialSystemPanel] show skipped reason=%{public}s branch=no-window", reason);
    return;
  }
  host_ = host;
  // True on the first show and again if the window was destroyed elsewhere, since the QPointer
  // then reads null; the layout is remade along with it.
  if (!panel_) {
    // Parentless, so the selector's modality does not reach it; shown
    // without activating, so the user's focus stays where it was until a
    // click into it for its own buttons.
    panel_ = new QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint);
    panel_->setObjectName("velmora-onboarding-panel");
    panel_->setWindowTitle(windowTitle);
    panel_->setAccessibleName(windowTitle);
    panel_->setAttribute(Qt::WA_ShowWithoutActivating);
    // Closing the window hides it, so that a later show can reuse it.
    panel_->setAttribute(Qt::WA_DeleteOnClose, false);
    // Keeps this helper from counting as a window that holds the application open.
    panel_->setAttribute(Qt::WA_QuitOnClose, false);
    // Passes false where the light colours pass true, so this window does not follow the chosen
    // appearance.
    panel_->setPalette(AppSettings::appearancePalette(false));
    panel_->setAutoFillBackground(true);
    panel_->resize(340, 430);
    layout_ = new QVBoxLayout(panel_);
    layout_->setContentsMargins(0, 0, 0, 0);
  }
  QSizeF size = resolvedContentSize(step, host);
  // The old content goes first, so that it no longer follows the sequence.
  if (content_) {
    // deleteLater() leaves the old content alive until control returns to the event loop, so it
    // would still react to updateOwnership() below. Deletion is deferred because this call may
    // come from a click on one of that content's own buttons.
    QObject::disconnect(&selectorSequenceState_, nullptr, content_, nullptr);
    layout_->removeWidget(content_);
    content_->hide();
    content_->deleteLater();
  }
  // Must precede the new content, which is built on this state.
  selectorSequenceState_.updateOwnership(step, reason);
  // The button callbacks hold a weak pointer, so they do nothing once the coordinator is gone.
  QPointer<InteractiveTutorialCoordinator> weak(&coordinator);
  content_ = new InteractiveTutorialSystemInstructionView(
      step, size, failureMessage, selectorSequenceState_,
      [weak] {
        if (weak) weak->retryCurrentFailure("Bluetooth system instruction panel retry");
      },
      [weak] {
        if (weak) weak->skipActiveTutorial("Bluetooth system instruction panel Skip");
      });
  // Every line whole: a step whose words need more than its size grows, within the screen.
  if (!content_->showsSequence()) {
    const int needed = content_->layout()->totalHeightForWidth(int(size.width()));
    const QRectF screen = visibleScreenArea(host);
    // Leaves 24 of the screen's height free but never goes below the resolved size. With a
    // resolved height of 430 and a screen of 800 the limit is 776: content needing 520 gets 520,
    // and content needing 900 gets 776. On a screen of 440 the limit is 430, so nothing grows.
    // With no screen the needed height is the limit.
    const double most = screen.isEmpty() ? needed : std::max(screen.height() - 24, size.height());
    size.setHeight(std::max(size.height(), std::min(double(needed), most)));
    content_->setFixedSize(size.toSize());
  }
  // Set before reposition(), which reads this size while the window is still hidden; placing it
  // before show() avoids a visible jump.
  panel_->setFixedSize(size.toSize());
  layout_->addWidget(content_);
  reposition();
  panel_->show();
  panel_->raise();
  log().info("[InteractiveTutorialSystemPanel] shown reason=%{public}s step=%{public}s hostWindow=%ld width=%f "
             "height=%f",
             reason, toString(step.id), static_cast<long>(host->winId()), size.width(), size.height());
}

void BluetoothSystemInstructionPanel::reposition() {
  if (!panel_ || !host_) return;
  // The frame with its title bar is dependable only once the window is on screen; before that the
  // bare size stands in.
  const QSize frame = panel_->isVisible() ? panel_->frameGeometry().size() : panel_->size();
  const QPointF origin = geo::instructionPanelOrigin(hostFrame(host_), QSizeF(frame), visibleScreenArea(host_));
  panel_->move(origin.toPoint());
}

void BluetoothSystemInstructionPanel::hide(const std::string& reason) {
  // Comes before the early return, so the sequence is reset even if the window was never created
  // or is already hidden.
  selectorSequenceState_.resetIfNeeded("panel hidden " + reason);
  if (!panel_ || !panel_->isVisible()) return;
  panel_->hide();
  log().info("[InteractiveTutorialSystemPanel] hidden reason=%{public}s", reason);
}

// ------------------------------------------------------------------ controller

InteractiveTutorialBluetoothPanelOverlayController::InteractiveTutorialBluetoothPanelOverlayController(
    InteractiveTutorialCoordinator& coordinator)
    : coordinator_(coordinator), overlayView_(new BluetoothPanelSpotlightView()) {
  // Having this object as context ends the connection when the controller is destroyed.
  connect(&coordinator_, &InteractiveTutorialCoordinator::stateChanged, this,
          [this] { refresh("coordinator notification"); });
}

InteractiveTutorialBluetoothPanelOverlayController::~InteractiveTutorialBluetoothPanelOverlayController() {
  // The spotlight starts without a parent. Once attach() has put it into a window, that window
  // deletes it, so it is freed here only if it was never adopted.
  if (overlayView_ && !overlayView_->parentWidget()) delete overlayView_.data();
}

// May be called again for the same window: the event filter stays, the buttons are replaced, and
// the spotlight is raised and refreshed without being parented anew.
void InteractiveTutorialBluetoothPanelOverlayController::attach(QWidget* window, QAbstractButton* prepareButton,
                                                                QAbstractButton* chooseIPhoneButton,
                                                                const std::string& source) {
  if (window_ != window) {
    if (window_) window_->removeEventFilter(this);
    window_ = window;
    if (window) window->installEventFilter(this);
  }
  if (!window) {
    log().info("[InteractiveTutorialBluetoothOverlay] attach skipped source=%{public}s branch=no-content-view", source);
    return;
  }
  overlayView_->setButtons(prepareButton, chooseIPhoneButton);
  // Installing a filter twice on one object does not make it run twice, so repeated attaches are
  // fine.
  for (QAbstractButton* button : {prepareButton, chooseIPhoneButton})
    if (button) button->installEventFilter(this);
  if (overlayView_->parentWidget() == window) {
    log().debug("[InteractiveTutorialBluetoothOverlay] attach reused source=%{public}s windowNumber=%ld", source,
                static_cast<long>(window->winId()));
  } else {
    // setParent() hides a widget, hence the explicit show() after the geometry is set.
    overlayView_->setParent(window);
    overlayView_->setGeometry(window->rect());
    overlayView_->show();
    log().info("[InteractiveTutorialBluetoothOverlay] attached source=%{public}s windowNumber=%ld", source,
               static_cast<long>(window->winId()));
  }
  // Puts the spotlight above sibling widgets, including ones added since the last attach.
  overlayView_->raise();
  refresh("attach " + source);
}

// Updates both surfaces together, so moving from a spotlight step to an instruction step clears
// one as the other appears. With no current step the spotlight is cleared and the instruction
// window hidden.
void InteractiveTutorialBluetoothPanelOverlayController::refresh(const std::string& reason) {
  const InteractiveTutorialStep* step = coordinator_.currentStep();
  const auto& failure = coordinator_.failureMessage();
  if (overlayView_) {
    overlayView_->setState(step, failure);
    overlayView_->raise();
  }
  if (step && (step->kind.kase == Case::systemSheetInstructions || step->kind.kase == Case::wait))
    instructionPanel_.show(*step, failure, window_, coordinator_, reason);
  else instructionPanel_.hide(reason);
  log().debug("[InteractiveTutorialBluetoothOverlay] refresh reason=%{public}s step=%{public}s failure=%{public}s",
              reason, step ? toString(step->id) : std::string("none"), failure.value_or("none"));
}

bool InteractiveTutorialBluetoothPanelOverlayController::eventFilter(QObject* watched, QEvent* event) {
  const auto type = event->type();
  if (watched == window_ && type == QEvent::ChildAdded) {
    // The device selector opens as a child window of the panel; the
    // instruction panel moves out of its way when it shows or moves.
    if (auto* selector = qobject_cast<BluetoothDeviceSelectorDialog*>(static_cast<QChildEvent*>(event)->child()))
      selector->installEventFilter(this);
  }
  const bool geometry = type == QEvent::Resize || type == QEvent::Move || type == QEvent::Show || type == QEvent::Hide;
  if (geometry) {
    // Resized before the hit rule is refreshed, because the mask is cut from the view's current
    // rect.
    if (watched == window_ && overlayView_ && overlayView_->parentWidget() == window_)
      overlayView_->setGeometry(window_->rect());
    // A button can move through a layout change while the panel keeps its size; a stale mask would
    // then leave the hole beside the button.
    if (overlayView_ && (watched == window_ || qobject_cast<QAbstractButton*>(watched))) {
      overlayView_->refreshHitRule();
      overlayView_->update();
    }
    if (watched == window_ || qobject_cast<BluetoothDeviceSelectorDialog*>(watched)) {
      // A hidden instruction window is skipped, as its next show() positions it anyway.
      if (instructionPanel_.window() && instructionPanel_.window()->isVisible()) instructionPanel_.reposition();
    }
  }
  // The filter only observes: the events go on to their receivers.
  return QObject::eventFilter(watched, event);
}

}  // namespace velmora
