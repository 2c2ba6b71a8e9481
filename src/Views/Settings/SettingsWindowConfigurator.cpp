/*
 * Watches the top-level window around it from inside a zero-size child widget, and keeps that
 * window's minimum size, first placement and reported top inset in order. An event filter on the
 * window turns show, move, resize and layout events into one pass, which skips until a native
 * window exists. The placement step and the resizability check run once, while the minimum size
 * and the inset are compared again on every full pass. Changing the window can send fresh events
 * back through the filter, so flags and last values are stored before the action they guard.
 */
#include "Views/Settings/SettingsWindowConfigurator.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>
#include <algorithm>
#include <cmath>

#include "Utilities/VelmoraLogger.h"

namespace velmora {

SettingsWindowConfigurator::SettingsWindowConfigurator(QWidget* parent) : QWidget(parent) {
  setObjectName("settings-window-configurator");
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFocusPolicy(Qt::NoFocus);
  setFixedSize(0, 0);
  // The base constructor has already set the parent, before this class's event() could see a
  // ParentChange, so the first window is picked up here.
  watchWindow();
}

bool SettingsWindowConfigurator::event(QEvent* event) {
  if (event->type() == QEvent::ParentChange) watchWindow();
  return QWidget::event(event);
}

void SettingsWindowConfigurator::watchWindow() {
  QWidget* window = this->window();
  // Without a parent, window() returns this widget itself, which is not worth watching; any
  // earlier filter then stays in place and configureWindow skips.
  if (window == watched_ || window == this) return;
  if (watched_) watched_->removeEventFilter(this);
  watched_ = window;
  watched_->installEventFilter(this);
}

bool SettingsWindowConfigurator::eventFilter(QObject* watched, QEvent* event) {
  if (watched == watched_) {
    switch (event->type()) {
      case QEvent::Show: configureWindow("show"); break;
      case QEvent::Move: configureWindow("move"); break;
      case QEvent::Resize: configureWindow("resize"); break;
      case QEvent::LayoutRequest: configureWindow("layout"); break;
      default: break;
    }
  }
  // The base returns false, so the window still handles the event itself.
  return QWidget::eventFilter(watched, event);
}

void SettingsWindowConfigurator::configureWindow(const QString& reason) {
  const Logger& ui = VelmoraLogger::ui();
  const std::string why = reason.toStdString();
  QWidget* window = this->window();
  // Leaving here touches neither one-time flag, so a later event can still do the first-time work.
  if (window == this || !window->isWindow() || !window->windowHandle()) {
    ui.info("[SettingsWindowConfigurator] skipped reason=%{public}s branch=no-window", why);
    return;
  }
  const QSize minimum = window->minimumSize();
  // Sizes are whole pixels, so a difference of 1 already counts. Writing only on a difference
  // keeps the layout events this causes from looping.
  if (std::abs(minimum.width() - minimumWidth) > 0.5 || std::abs(minimum.height() - minimumHeight) > 0.5) {
    window->setMinimumSize(minimumWidth, minimumHeight);
    ui.info("[SettingsWindowConfigurator] minSize applied reason=%{public}s width=%f height=%f", why,
            double(minimumWidth), double(minimumHeight));
  }
  if (!didConfigure_) {
    didConfigure_ = true;
    const QSize maximum = window->maximumSize();
    const bool resizable = maximum.width() > window->minimumWidth() || maximum.height() > window->minimumHeight();
    if (!resizable)
      ui.error("[SettingsWindowConfigurator] immutable style mask missing resizable flag reason=%{public}s", why);
    ui.info(
        "[SettingsWindowConfigurator] chrome ensured reason=%{public}s resizable=%{bool}d titleVisibility=%{public}s",
        why, resizable, std::string("visible"));
  }
  // Goes before the geometry is read, so the figures logged below follow any resize or move made
  // here.
  normalizeInitialPlacementIfNeeded(window, reason);

  // The window's geometry is its content area; the frame lies outside it.
  const QRect content = window->geometry();
  const QRect frame = window->frameGeometry();
  const double layoutTopInset = 0;
  const double buttonTopInset = standardWindowButtonTopInset(window, reason);
  // Both insets are 0 here, so the first pass reports 0 and a later pass, comparing 0 with 0, only
  // logs.
  const double chromeTopInset = std::max(layoutTopInset, buttonTopInset);
  if (!lastReportedTopInset_ || std::abs(chromeTopInset - *lastReportedTopInset_) > 0.5) {
    lastReportedTopInset_ = chromeTopInset;
    if (onChromeTopInsetChange_) onChromeTopInsetChange_(chromeTopInset, reason);
    ui.info("[SettingsWindowConfigurator] inset reported reason=%{public}s frameWidth=%f frameHeight=%f "
            "contentWidth=%f contentHeight=%f contentLayoutHeight=%f layoutTopInset=%f buttonTopInset=%f "
            "chromeTopInset=%f",
            why, double(frame.width()), double(frame.height()), double(content.width()), double(content.height()),
            double(content.height()), layoutTopInset, buttonTopInset, chromeTopInset);
  } else {
    ui.debug("[SettingsWindowConfigurator] inset unchanged reason=%{public}s chromeTopInset=%f", why, chromeTopInset);
  }
}

void SettingsWindowConfigurator::normalizeInitialPlacementIfNeeded(QWidget* window, const QString& reason) {
  if (didNormalizePlacement_) return;
  // Set before the work, so events from the resize and move below return early. It also means that
  // a pass finding no screen is not retried.
  didNormalizePlacement_ = true;
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen && !QGuiApplication::screens().isEmpty()) screen = QGuiApplication::screens().first();
  if (!screen) return;
  const std::string why = reason.toStdString();
  // Measured on the primary screen when there is one, so a window lying on another screen counts
  // as off screen and is brought over.
  const QRect usable = screen->availableGeometry().adjusted(screenMargin, screenMargin, -screenMargin, -screenMargin);
  const QRect content = window->geometry();
  // Raised to the minimum first, then cut to the usable area, so the screen limit wins in the
  // target.
  const int targetWidth = std::min(std::max(content.width(), minimumWidth), usable.width());
  const int targetHeight = std::min(std::max(content.height(), minimumHeight), usable.height());
  const bool resize = std::abs(content.width() - targetWidth) > 1 || std::abs(content.height() - targetHeight) > 1;
  const QRect frame = window->frameGeometry();
  const bool offScreen = !usable.contains(frame);
  if (!resize && !offScreen) {
    VelmoraLogger::ui().debug(
        "[SettingsWindowConfigurator] placement ok reason=%{public}s x=%f y=%f width=%f height=%f", why,
        double(frame.x()), double(frame.y()), double(frame.width()), double(frame.height()));
    return;
  }
  // The frame around the content keeps its margins through a resize.
  const QMargins margins(content.left() - frame.left(), content.top() - frame.top(), frame.right() - content.right(),
                         frame.bottom() - content.bottom());
  if (resize) window->resize(targetWidth, targetHeight);
  // Read back from the window instead of the target, because its minimum size can hold it larger
  // than asked.
  const int w = window->width() + margins.left() + margins.right();
  const int h = window->height() + margins.top() + margins.bottom();
  // QRect's right and bottom are inclusive; the usable area's far edges are x + width.
  const double maxX = usable.x() + usable.width(), maxY = usable.y() + usable.height();
  const double midX = usable.x() + usable.width() / 2.0, midY = usable.y() + usable.height() / 2.0;
  // Centres a frame that fits: with usable x 20 and width 1000, midX is 520, and a frame 800 wide
  // lands at 120, inside the limits 20 and 220.
  const int x = static_cast<int>(std::min(maxX - w, std::max<double>(usable.x(), midX - w / 2.0)));
  const int y = static_cast<int>(std::min(maxY - h, std::max<double>(usable.y(), midY - h / 2.0)));
  // For a top-level window, move() places the frame's corner, hence the margins counted in w and
  // h.
  window->move(x, y);
  window->raise();
  window->activateWindow();
  VelmoraLogger::ui().info(
      "[SettingsWindowConfigurator] placement normalized reason=%{public}s x=%f y=%f width=%f height=%f", why,
      double(x), double(y), double(w), double(h));
}

double SettingsWindowConfigurator::standardWindowButtonTopInset(QWidget*, const QString& reason) {
  // The window manager's frame, with its buttons, is no part of our window.
  VelmoraLogger::ui().info("[SettingsWindowConfigurator] button inset skipped reason=%{public}s branch=no-frame-view",
                           reason.toStdString());
  return 0;
}

}  // namespace velmora
