/*
 * Turns the position of the window's standard buttons into one number, the leading padding for the
 * header. update() and this widget's parent, show, move, resize and layout events lead to
 * measure(), which computes the padding or falls back to 0 with a suffix on the reason that names
 * the branch taken. report() then drops changes too small to matter and queues the rest for the
 * callback on the main queue. The constructors measure nothing, so the first report needs an
 * update() or one of those events.
 */
#include "Views/Easy/EasyPresentationHeaderNativeControlsReader.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QWindow>
#include <cmath>
#include <vector>

#include "Platform/Desktop/QtInputEventFilter.h"
#include "Platform/Queues/MainQueue.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

EasyPresentationHeaderNativeControlsReader::EasyPresentationHeaderNativeControlsReader(bool visible, Callback callback,
                                                                                       QWidget* parent)
    : EasyPresentationHeaderNativeControlsReader(visible, std::move(callback), MainQueue::shared(), parent) {}

// The queue is kept by reference, so it must outlive this widget.
EasyPresentationHeaderNativeControlsReader::EasyPresentationHeaderNativeControlsReader(bool visible, Callback callback,
                                                                                       DispatchQueue& mainQueue,
                                                                                       QWidget* parent)
    : QWidget(parent),
      mainQueue_(mainQueue),
      standardControlsVisible_(visible),
      onLeadingPaddingChange_(std::move(callback)) {
  setObjectName("easy-presentation-header-native-controls-reader");
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  VelmoraLogger::easyMode().info("[EasyPresentationHeader] native controls reader created visible=%{bool}d", visible);
}

// The flag and callback are stored before measuring, so a report from this call already goes to
// the new callback. The last reported padding is kept: a new callback hears nothing while the
// padding stays within the threshold.
void EasyPresentationHeaderNativeControlsReader::update(bool visible, Callback callback) {
  if (visible != standardControlsVisible_)
    VelmoraLogger::easyMode().info(
        "[EasyPresentationHeader] native controls reader visibility changed from=%{bool}d to=%{bool}d",
        standardControlsVisible_, visible);
  standardControlsVisible_ = visible;
  onLeadingPaddingChange_ = std::move(callback);
  measure("updateWidget");
}

bool EasyPresentationHeaderNativeControlsReader::event(QEvent* event) {
  // The base class handles the event first, so its own work is done by the time the buttons are
  // measured, and its result is returned unchanged.
  const bool handled = QWidget::event(event);
  switch (event->type()) {
    // A change of parent can put the widget in another window, with other buttons or none.
    case QEvent::ParentChange:
    case QEvent::Show: measure("viewDidMoveToWindow"); break;
    case QEvent::Resize:
    case QEvent::Move:
    case QEvent::LayoutRequest: measure("layout"); break;
    default: break;
  }
  return handled;
}

// For log lines only: -1 stands for no enclosing window or one without a native handle. window()
// returns the widget itself when it has no parent.
long EasyPresentationHeaderNativeControlsReader::windowNumber() const {
  const QWidget* top = window();
  return top != this && top->windowHandle() ? long(QtInputEventFilter::windowNumber(top->windowHandle())) : -1;
}

// Each early exit still reports 0, so a padding reported earlier does not linger once the buttons
// are gone. The checks run from the widget's own flag to the window, its handle, and then the
// buttons.
void EasyPresentationHeaderNativeControlsReader::measure(const std::string& reason) {
  const Logger& log = VelmoraLogger::easyMode();
  if (!standardControlsVisible_) {
    log.info("[EasyPresentationHeader] native controls measurement reason=%{public}s branch=standard-controls-hidden",
             reason);
    report(0, reason + "-hidden");
    return;
  }
  QWidget* frameView = window();
  if (frameView == this) {
    log.info("[EasyPresentationHeader] native controls measurement reason=%{public}s branch=no-window", reason);
    report(0, reason + "-no-window");
    return;
  }
  // The frame view is the top-level widget; a window not yet made native has none.
  if (!frameView->windowHandle()) {
    // The number logged here is -1, since the handle it would come from is absent.
    log.info("[EasyPresentationHeader] native controls measurement reason=%{public}s branch=no-frame-view "
             "windowNumber=%ld",
             reason, windowNumber());
    report(0, reason + "-no-frame-view");
    return;
  }
  std::vector<QWidget*> buttons;
  // findChild searches all levels below the window. A button that is not found is left out, and
  // the others are still measured.
  for (const char* name : standardButtonNames)
    if (auto* button = frameView->findChild<QWidget*>(name)) buttons.push_back(button);
  if (buttons.empty()) {
    log.info("[EasyPresentationHeader] native controls measurement reason=%{public}s branch=no-standard-buttons "
             "windowNumber=%ld",
             reason, windowNumber());
    report(0, reason + "-no-buttons");
    return;
  }
  std::vector<QWidget*> visible;
  // isHidden() asks about the button's own state, so one whose container is hidden still counts.
  for (QWidget* b : buttons) {
    // Hidden by itself or faded out completely.
    const auto* fade = qobject_cast<QGraphicsOpacityEffect*>(b->graphicsEffect());
    // A disabled effect does not fade the button, so its opacity is ignored; a button with no
    // opacity effect counts as fully opaque.
    const double alpha = fade && fade->isEnabled() ? fade->opacity() : 1.0;
    if (!b->isHidden() && alpha > 0) visible.push_back(b);
  }
  if (visible.empty()) {
    log.info("[EasyPresentationHeader] native controls measurement reason=%{public}s branch=no-visible-buttons "
             "windowNumber=%ld",
             reason, windowNumber());
    report(0, reason + "-no-visible-buttons");
    return;
  }
  std::vector<QRectF> frames;
  for (QWidget* b : visible) {
    if (!b->parentWidget()) {
      log.info("[EasyPresentationHeader] native control frame skipped reason=%{public}s branch=no-button-superview",
               reason);
      continue;
    }
    // pos() is relative to the button's parent, so it is mapped from there. Buttons in different
    // containers become comparable in window coordinates.
    frames.emplace_back(QRectF(b->parentWidget()->mapTo(frameView, b->pos()), QSizeF(b->size())));
  }
  if (frames.empty()) {
    log.info("[EasyPresentationHeader] native controls measurement reason=%{public}s branch=no-converted-frames "
             "windowNumber=%ld",
             reason, windowNumber());
    report(0, reason + "-no-converted-frames");
    return;
  }
  // The largest right edge is searched for, because the order of the names need not be the order
  // on screen. QRectF::right() is x plus width, so a button at 52 that is 20 wide ends at 72.
  double controlsMaxX = frames.front().right();
  std::string text;
  for (const QRectF& f : frames) {
    controlsMaxX = std::max(controlsMaxX, f.right());
    if (!text.empty()) text += ";";
    text += "x:" + std::to_string(long(f.left())) + "-" + std::to_string(long(f.right())) +
            " y:" + std::to_string(long(f.top())) + "-" + std::to_string(long(f.bottom()));
  }
  // Buttons ending at 72 give 72 + 8 - 12 = 68: the header already has its own 12, so only the
  // remainder is reported. Buttons ending at 3 would give -1, which becomes 0.
  double leadingPadding = (controlsMaxX + itemSpacing) - headerPadding;
  // Written as a negation so that a NaN also becomes 0.
  if (!(leadingPadding >= 0)) leadingPadding = 0;
  log.info("[EasyPresentationHeader] native controls measured reason=%{public}s windowNumber=%ld buttonCount=%ld "
           "controlsMaxX=%f headerPadding=%f itemSpacing=%f leadingPadding=%f frames=%{public}s",
           reason, windowNumber(), long(visible.size()), controlsMaxX, headerPadding, itemSpacing, leadingPadding,
           text);
  report(leadingPadding, reason);
}

void EasyPresentationHeaderNativeControlsReader::report(double leadingPadding, const std::string& reason) {
  const Logger& log = VelmoraLogger::easyMode();
  // The first value passes whatever it is, even 0. Later ones are compared with the last value
  // reported, not the last measured, so slow drift adds up: after 68, 68.3 is skipped, but 68.6 is
  // reported.
  const bool changed =
      !lastReportedLeadingPadding_ || std::abs(leadingPadding - *lastReportedLeadingPadding_) > reportThreshold;
  if (!changed) {
    log.debug("[EasyPresentationHeader] native controls report skipped reason=%{public}s branch=unchanged "
              "leadingPadding=%f",
              reason, leadingPadding);
    return;
  }
  // Set when the call is queued rather than when it runs, so further layout passes before then do
  // not queue the same padding again.
  lastReportedLeadingPadding_ = leadingPadding;
  if (!onLeadingPaddingChange_) {
    log.info("[EasyPresentationHeader] native controls report skipped reason=%{public}s branch=no-callback "
             "leadingPadding=%f",
             reason, leadingPadding);
    return;
  }
  // The queued call holds its own copies of the callback, padding and reason and touches nothing
  // of this widget. A later update() does not redirect it.
  log.info("[EasyPresentationHeader] native controls report scheduled reason=%{public}s leadingPadding=%f", reason,
           leadingPadding);
  // The receiver may lay the header out again outside this pass.
  mainQueue_.async([callback = onLeadingPaddingChange_, leadingPadding, reason] { callback(leadingPadding, reason); });
}

}  // namespace velmora
