/*
 * Shows an AirPlay PIN in a floating panel and keeps that panel placed and raised until it is
 * hidden or closed. show() trims the PIN, makes the panel window if none is held, swaps in fresh
 * content, places it, orders it front and only then starts the application-wide filter that raises
 * it over other windows. hide() stops that filter but keeps the window for the next show(), while
 * a close by the user drops the window, so the next show() makes a new one. Attaching or detaching
 * a host window changes what the panel is placed against, and a visible panel is moved at once.
 */
#include "Views/Easy/EasyAirPlayPINPanelController.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <chrono>

#include "Bluetooth/InputSurfaceDiagnostics.h"
#include "Platform/Desktop/WindowSystemGeometry.h"
#include "Utilities/VelmoraLogger.h"
#include "Views/Chrome/VelmoraPresentationWindowChrome.h"
#include "Views/Easy/EasyFloatingPanelPlacement.h"
#include "Views/Easy/EasyFloatingPanelWindow.h"
#include "Views/Easy/EasyPanelStyle.h"
#include "Views/Style/VelmoraAccessibility.h"
#include "Views/Style/VelmoraTextStyle.h"

namespace velmora {

namespace {


// Strips blanks from both ends and keeps inner ones: " 12 34\n" has its first digit at 1 and its
// last at 5, so five characters from 1 give "12 34". Blank or empty text returns early, since
// substr would throw on npos.
std::string trimmed(const std::string& text) {
  const char* blanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

// The PIN is what the user reads off the screen to let the phone in: any
// other Velmora window that shows or comes forward while it is up goes
// under it again, tutorial panels kept on top included.
class EasyPINPanelAboveOtherWindows : public QObject {
 public:
  explicit EasyPINPanelAboveOtherWindows(QObject* parent) : QObject(parent) {}
  // Called on each show(), so it may run while already watching: the panel is taken over anew, but
  // the filter is installed once.
  void watch(QWidget* panel) {
    panel_ = panel;
    if (!installed_ && qApp) qApp->installEventFilter(this);
    installed_ = true;
  }
  void stop() {
    if (installed_ && qApp) qApp->removeEventFilter(this);
    installed_ = false;
  }

 protected:
  // Installed on the application, it sees the events of all its widgets and so leaves early for
  // anything but another top-level widget showing or becoming active. It returns false on every
  // path: it watches and swallows nothing.
  bool eventFilter(QObject* watched, QEvent* event) override {
    const QEvent::Type type = event->type();
    if (type != QEvent::Show && type != QEvent::WindowActivate) return false;
    auto* window = qobject_cast<QWidget*>(watched);
    if (!window || !window->isWindow() || window == panel_ || !panel_ || raisePending_) return false;
    // After the other window's own raise has gone to the window manager.
    raisePending_ = true;
    // However many windows show in one pass of the event loop, raisePending_ lets a single raise
    // through. The panel is tested again when the timer fires, because it may have been hidden or
    // deleted in between.
    QTimer::singleShot(0, this, [this] {
      raisePending_ = false;
      if (panel_ && panel_->isVisible()) panel_->raise();
    });
    return false;
  }

 private:
  // Turns null by itself when the panel is deleted, after which the filter and a queued raise do
  // nothing.
  QPointer<QWidget> panel_;
  bool installed_ = false;
  bool raisePending_ = false;
};

// The labels are filled here and not updated later, so a new PIN or colour scheme needs a new
// widget, which is what show() makes.
EasyAirPlayPINPanel::EasyAirPlayPINPanel(QString pin, bool lightScheme, QWidget* parent)
    : QWidget(parent), pin_(std::move(pin)), light_(lightScheme) {
  setObjectName("easy-airplay-pin-panel");
  setFixedSize(EasyFloatingPanelPlacement::pinContentSize.toSize());
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(18);
  const QColor primary = EasyPanelStyle::primary(light_);
  auto* title = EasyPanelStyle::symbolLabel("iphone.gen3", "Enter PIN on iPhone",
                                            textStyleFont(VelmoraTextStyle::title3, QFont::Bold), primary, this);
  column->addWidget(title, 0, Qt::AlignHCenter);
  auto* digits = new QLabel(pin_, this);
  digits->setObjectName("easy-airplay-pin-digits");
  QFont big = font();
  // Set in pixels, not points, so the digits keep their proportion to the fixed card whatever the
  // font resolution.
  big.setPixelSize(68);
  big.setWeight(QFont::Black);
  big.setLetterSpacing(QFont::AbsoluteSpacing, 8);
  big.setStyleHint(QFont::Monospace);
  digits->setFont(big);
  digits->setAlignment(Qt::AlignCenter);
  digits->setContentsMargins(22, 12, 22, 12);
  digits->setStyleSheet(QString("QLabel { color: %1; background: rgba(10,132,255,46); border: 2px solid "
                                "rgba(10,132,255,209); border-radius: 8px; }")
                            .arg(primary.name()));
  VelmoraAccessibility::set(digits, "easy-airplay-pin-digits", "AirPlay PIN " + pin_);
  column->addWidget(digits);
  auto* hint = new QLabel("Type this code in the AirPlay prompt on your iPhone.", this);
  hint->setWordWrap(true);
  hint->setAlignment(Qt::AlignCenter);
  hint->setFont(textStyleFont(VelmoraTextStyle::callout, QFont::DemiBold));
  EasyPanelStyle::setTextColor(hint, EasyPanelStyle::secondary(light_));
  column->addWidget(hint);
}

EasyAirPlayPINPanel::~EasyAirPlayPINPanel() {
  if (appeared_) VelmoraLogger::easyMode().info("[EasyAirPlayPINPanel] content disappeared");
}

void EasyAirPlayPINPanel::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A widget gets a show event each time it is shown again. The flag lets the first one through,
  // so the log has one appearance for each disappearance written by the destructor.
  if (appeared_) return;
  appeared_ = true;
  // The length goes to the log, not the PIN itself.
  VelmoraLogger::easyMode().info("[EasyAirPlayPINPanel] content appeared pinDigits=%ld", long(pin_.size()));
}

void EasyAirPlayPINPanel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  EasyPanelStyle::paintMaterial(painter, QRectF(rect()), light_);
}

// The filter object is a child, so Qt deletes it after the destructor's body has deleted the
// panel; its pointer to the panel is null by then.
EasyAirPlayPINPanelController::EasyAirPlayPINPanelController(QObject* parent)
    : QObject(parent), aboveOthers_(new EasyPINPanelAboveOtherWindows(this)) {}

// A controller that goes with its page takes its panel down.
EasyAirPlayPINPanelController::~EasyAirPlayPINPanelController() { delete panel_.data(); }

QWidget* EasyAirPlayPINPanelController::makePanel() {
  // Only read: the keys typed while it shows are the phone's.
  QWidget* panel =
      EasyFloatingPanelWindow::make("easy-airplay-pin-panel-window", this, EasyFloatingPanelWindow::Focus::never);
  VelmoraLogger::easyMode().info("[EasyAirPlayPINPanelWindow] created");
  return panel;
}

// First and repeated calls take the same path: a held window is reused and its content replaced. A
// PIN that is empty after trimming also takes down a panel already up, so an outdated PIN does not
// stay on screen.
void EasyAirPlayPINPanelController::show(const std::string& rawPIN, const std::string& source, bool lightScheme) {
  const std::string pin = trimmed(rawPIN);
  const Logger& log = VelmoraLogger::easyMode();
  if (pin.empty()) {
    log.error("[EasyAirPlayPINPanelWindow] show skipped source=%{public}s branch=empty-pin", source);
    hide("empty AirPlay PIN");
    return;
  }
  if (!panel_) panel_ = makePanel();
  digits_ = long(pin.size());
  panel_->setWindowTitle("AirPlay PIN");
  panel_->setFixedSize(EasyFloatingPanelPlacement::pinContentSize.toSize());
  EasyFloatingPanelWindow::setContent(panel_,
                                      new EasyAirPlayPINPanel(QString::fromStdString(pin), lightScheme, panel_));
  // Placed before it is ordered front, so it does not come up in one spot and jump to another. If
  // the window manager adds a frame later, eventFilter() places it again.
  position(source);
  EasyFloatingPanelWindow::orderFront(panel_);
  aboveOthers_->watch(panel_);
  installHostNativeChromeDebugOverlays(source + "-after-pin-panel-order-front");
  log.error("[EasyAirPlayPINPanelWindow] shown source=%{public}s pinDigits=%ld lifetime=until-airplay-receiving-video",
            source, *digits_);
}

// The reference is the attached host window, else the application's active window, else none, and
// then the screen area alone decides. panel_ must be set: show() creates it first and the other
// callers check it.
void EasyAirPlayPINPanelController::position(const std::string& reason) {
  QWindow* reference = hostWindow_;
  if (!reference) {
    QWidget* active = QApplication::activeWindow();
    // The panel is no reference for itself: centring it on its own frame would leave it where it
    // is.
    if (active && active != panel_) reference = active->windowHandle();
  }
  const QRectF screen = EasyFloatingPanelWindow::screenArea(reference);
  const Logger& log = VelmoraLogger::easyMode();
  if (screen.isEmpty()) {
    log.error("[EasyAirPlayPINPanelWindow] positioned reason=%{public}s branch=no-screen-center", reason);
    return;
  }
  const QSizeF size = EasyFloatingPanelWindow::frameSize(panel_, reference);
  // Noted before the move below, because eventFilter() compares against it: a move that leaves the
  // frame size unchanged then does not start another positioning.
  lastFrameSize_ = panel_->frameGeometry().size();
  std::optional<QRectF> referenceFrame;
  if (reference) referenceFrame = QRectF(WindowSystemGeometry::frame(reference));
  const QPointF origin =
      EasyFloatingPanelPlacement::pinPanelOrigin(referenceFrame ? &*referenceFrame : nullptr, size, screen);
  panel_->move(origin.toPoint());
  log.info("[EasyAirPlayPINPanelWindow] positioned reason=%{public}s referenceFrame=%{public}s panelFrame=%{public}s "
           "screenFrame=%{public}s",
           reason, referenceFrame ? InputSurfaceDiagnostics::rectString(*referenceFrame) : std::string("none"),
           InputSurfaceDiagnostics::rectString(QRectF(origin, size)), InputSurfaceDiagnostics::rectString(screen));
}

// Logs the host window's sizes and asks for chrome diagnostics four times, at once and after 0, 50
// and 200 ms, so that values can be compared while the layout settles. Only an attached host
// counts here, not the active window that position() falls back on.
void EasyAirPlayPINPanelController::installHostNativeChromeDebugOverlays(const std::string& reason) {
  const Logger& log = VelmoraLogger::easyMode();
  QWidget* host = EasyFloatingPanelWindow::widgetFor(hostWindow_);
  if (!host) {
    log.info("[EasyAirPlayPINPanelWindow] native chrome debug skipped reason=%{public}s branch=no-host-window", reason);
    return;
  }
  const QRect frame = host->frameGeometry();
  // The two heights differ by the host's top and bottom contents margins: 600 high with a top
  // margin of 28 gives a layoutDelta of 28.
  const double contentHeight = host->height(), layoutHeight = host->contentsRect().height();
  const bool titled = !(host->windowFlags() & Qt::FramelessWindowHint);
  log.error(
      "[EasyAirPlayPINPanelWindow] native chrome debug scheduled reason=%{public}s hostWindow=%ld frame=%{public}s "
      "contentHeight=%f layoutHeight=%f layoutDelta=%f titled=%{bool}d fullSizeContent=%{bool}d "
      "toolbarHidden=%{bool}d",
      reason, long(host->winId()), InputSurfaceDiagnostics::rectString(QRectF(frame)), contentHeight, layoutHeight,
      contentHeight - layoutHeight, titled, !titled, false);
  // With the source "easy", show() leads to tags such as
  // "AirPlayPIN-easy-after-pin-panel-order-front-immediate".
  const std::string base = "AirPlayPIN-" + reason;
  VelmoraPresentationWindowChrome::logNativeChromeDiagnostics(host, base + "-immediate");
  // The timers have no context object and can fire after this controller is gone, so they capture
  // nothing of it and hold the host by a pointer that turns null with it.
  QPointer<QWidget> weak = host;
  auto later = [weak](int ms, std::string why) {
    QTimer::singleShot(ms, [weak, why] {
      if (weak) VelmoraPresentationWindowChrome::logNativeChromeDiagnostics(weak, why);
    });
  };
  later(0, base + "-next-runloop");
  later(50, base + "-after-focus-paint");
  later(200, base + "-after-layout-settled");
}

// Can be called at any time: without a panel it clears the digit count and logs. With one, the
// raising stops first, then the window is hidden and its content cleared, while the window itself
// stays for the next show().
void EasyAirPlayPINPanelController::hide(const std::string& reason) {
  digits_.reset();
  const Logger& log = VelmoraLogger::easyMode();
  if (!panel_) {
    log.debug("[EasyAirPlayPINPanelWindow] hide skipped reason=%{public}s branch=no-panel", reason);
    return;
  }
  aboveOthers_->stop();
  panel_->hide();
  EasyFloatingPanelWindow::clearContent(panel_);
  log.info("[EasyAirPlayPINPanelWindow] hidden reason=%{public}s", reason);
}

// Changes no state, it just logs which of three cases holds. The panel stays up because nothing
// here takes it down; after hide() the digit count is empty and is logged as 0.
void EasyAirPlayPINPanelController::keepVisibleUntilVideoConnection(const std::string& reason) {
  const Logger& log = VelmoraLogger::easyMode();
  if (!panel_) {
    log.info("[EasyAirPlayPINPanelWindow] retain skipped reason=%{public}s branch=no-panel", reason);
  } else if (panel_->isVisible()) {
    log.info("[EasyAirPlayPINPanelWindow] retained reason=%{public}s lifetime=until-airplay-receiving-video "
             "pinDigits=%ld",
             reason, digits_.value_or(0));
  } else {
    log.info("[EasyAirPlayPINPanelWindow] retain skipped reason=%{public}s branch=panel-not-visible pinDigits=%ld",
             reason, digits_.value_or(0));
  }
}

void EasyAirPlayPINPanelController::attachHostWindow(QWindow* window, const std::string& reason) {
  // Two nulls also match, so detaching when no host is held, or after the host was deleted, ends
  // here.
  if (window == hostWindow_.data()) {
    positionVisiblePanel(reason + "-same-window");
    return;
  }
  const Logger& log = VelmoraLogger::easyMode();
  if (!window) {
    hostWindow_.clear();
    log.info("[EasyAirPlayPINPanelWindow] host detached reason=%{public}s", reason);
    positionVisiblePanel(reason + "-host-detached");
    return;
  }
  hostWindow_ = window;
  // winId() creates the native window if the host does not have one yet.
  log.info("[EasyAirPlayPINPanelWindow] host attached reason=%{public}s windowNumber=%ld frame=%{public}s", reason,
           long(window->winId()), InputSurfaceDiagnostics::rectString(QRectF(WindowSystemGeometry::frame(window))));
  positionVisiblePanel(reason + "-host-attached");
}

// A hidden panel is left alone, as show() places it anyway before it comes up.
void EasyAirPlayPINPanelController::positionVisiblePanel(const std::string& reason) {
  if (panel_ && panel_->isVisible()) {
    position(reason);
    return;
  }
  VelmoraLogger::easyMode().debug(
      "[EasyAirPlayPINPanelWindow] reposition skipped reason=%{public}s branch=not-visible pinDigits=%ld", reason,
      digits_.value_or(0));
}

// Reached from eventFilter() alone, with panel_ known to be set. The members are cleared first, so
// the next show() makes a new window; deletion is deferred because the window is still in the
// middle of handling its close event.
void EasyAirPlayPINPanelController::closedByUser() {
  QWidget* closing = panel_;
  aboveOthers_->stop();
  panel_.clear();
  digits_.reset();
  closing->removeEventFilter(this);
  closing->deleteLater();
  VelmoraLogger::easyMode().info("[EasyAirPlayPINPanelWindow] closed by user");
}

bool EasyAirPlayPINPanelController::eventFilter(QObject* watched, QEvent* event) {
  // Spontaneous means the event came from the window system, so a close() called in code does not
  // count as the user's. Returning false lets the window go on and close.
  if (watched == panel_ && event->type() == QEvent::Close && event->spontaneous()) {
    closedByUser();
    return false;
  }
  // A bare 360 x 230 panel that gains a 30 pixel title bar is 360 x 260, which differs from the
  // noted size and is placed anew. position() then notes the new size, so the move it causes does
  // not loop back here.
  if (watched == panel_ && event->type() == QEvent::Move && panel_->isVisible() &&
      panel_->frameGeometry().size() != lastFrameSize_) {
    // The window manager framed the panel: centre the whole frame again.
    position("panel-framed");
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace velmora
