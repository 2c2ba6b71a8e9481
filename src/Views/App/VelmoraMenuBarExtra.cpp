#include "Views/App/VelmoraMenuBarExtra.h"

#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>

#include "App/VelmoraSharedAppServices.h"
#include "Platform/Desktop/WindowManagerState.h"
#include "Views/MenuBar/MenuBarPopoverView.h"

namespace velmora {

QIcon VelmoraMenuBarExtra::phoneIcon() {
  QIcon icon;
  for (int size : {16, 22, 32, 64}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const double w = size * 0.5, h = size * 0.86;
    const QRectF body((size - w) / 2, (size - h) / 2, w, h);
    p.setPen(QPen(Qt::white, std::max(1.0, size / 14.0)));
    p.drawRoundedRect(body, w * 0.22, w * 0.22);
    p.setPen(QPen(Qt::white, std::max(1.0, size / 12.0), Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(size / 2.0 - w * 0.15, body.top() + h * 0.09),
               QPointF(size / 2.0 + w * 0.15, body.top() + h * 0.09));
    icon.addPixmap(pixmap);
  }
  return icon;
}

VelmoraMenuBarExtra::VelmoraMenuBarExtra(AppState& appState, std::function<void()> reopen, QObject* parent)
    : QObject(parent), tray_(phoneIcon()) {
  tray_.setToolTip("Velmora");
  panel_ = new MenuBarPopoverView(appState, std::move(reopen), nullptr);
  // Not a toolkit popup: those are left out of what screen readers see. A
  // window the window manager leaves where it is put, that goes when it
  // loses the focus or on Escape, as a popup would.
  panel_->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                         Qt::X11BypassWindowManagerHint);
  panel_->setProperty("velmoraDismissable", true);
  panel_->setWindowTitle("Velmora Menu Bar");
  panel_->installEventFilter(this);
  applyAppearance();
  connect(&settings_, &AppSettings::changed, this, [this](const QString& key) {
    if (key == "appAppearanceMode") applyAppearance();
  });
  connect(&tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context) togglePanel();
  });
  tray_.show();
}

VelmoraMenuBarExtra::~VelmoraMenuBarExtra() { delete panel_; }

void VelmoraMenuBarExtra::applyAppearance() {
  if (!panel_) return;
  const bool light = appearanceColorScheme(settings_.appAppearanceMode()) == ColorScheme::light;
  panel_->setPalette(AppSettings::appearancePalette(light));
}

void VelmoraMenuBarExtra::togglePanel() {
  if (!panel_) return;
  if (panel_->isVisible()) {
    panel_->hide();
    return;
  }
  // The click on the icon that took the focus from the open popover closed it already.
  if (sinceFocusLost_.isValid() && sinceFocusLost_.elapsed() < 300) return;
  pointerAtOpen_ = QCursor::pos();
  panel_->setHeightLimit(roomBesideIcon());
  panel_->adjustSize();
  placePanel();
  panel_->show();
  panel_->raise();
  panel_->activateWindow();
  if (QWindow* handle = panel_->windowHandle(); handle && handle != panelHandle_) {
    if (panelHandle_) panelHandle_->removeEventFilter(this);
    panelHandle_ = handle;
    handle->installEventFilter(this);
  }
}

namespace {

constexpr int trayIconGap = 4;

QScreen* trayScreenFor(const QRect& anchor, QPoint fallback) {
  const QPoint at = anchor.isValid() ? anchor.center() : fallback;
  if (QScreen* screen = QGuiApplication::screenAt(at)) return screen;
  return QGuiApplication::primaryScreen();
}

}  // namespace

// The free height on the larger side of the tray icon, so that the popover
// never covers the icon it came from; none when the tray does not say where it is.
std::optional<int> VelmoraMenuBarExtra::roomBesideIcon() const {
  const QRect anchor = tray_.geometry();
  QScreen* screen = trayScreenFor(anchor, pointerAtOpen_);
  if (!anchor.isValid() || !screen) return std::nullopt;
  const QRect area = screen->availableGeometry();
  const int below = area.bottom() - anchor.bottom() - trayIconGap;
  const int above = anchor.top() - trayIconGap - area.top();
  return std::max(0, std::max(below, above));
}

// Below the tray icon when the tray reports where it is (above it when the
// tray is at the bottom and there is no room below), else at the pointer,
// moved into the screen's free area.
void VelmoraMenuBarExtra::placePanel() {
  const QRect anchor = tray_.geometry();
  QPoint at = pointerAtOpen_;
  if (anchor.isValid()) {
    at = QPoint(anchor.center().x() - panel_->width() / 2, anchor.bottom() + 1 + trayIconGap);
    if (QScreen* screen = trayScreenFor(anchor, pointerAtOpen_)) {
      const QRect area = screen->availableGeometry();
      const bool fitsBelow = at.y() + panel_->height() <= area.bottom() + 1;
      if (!fitsBelow && anchor.top() - trayIconGap - area.top() > area.bottom() - anchor.bottom() - trayIconGap)
        at.setY(anchor.top() - trayIconGap - panel_->height());
    }
  }
  if (QScreen* screen = trayScreenFor(anchor, at)) {
    const QRect area = screen->availableGeometry();
    at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() + 1 - panel_->width())));
    at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() + 1 - panel_->height())));
  }
  if (panel_->pos() != at) panel_->move(at);
}

// The page shown can change while the popover is open, and its height with it.
bool VelmoraMenuBarExtra::eventFilter(QObject* watched, QEvent* event) {
  // The activation asked for at show carries the time of the click that
  // opened it; a focus change the manager made since, on a busy desktop,
  // makes the server ignore it and Escape would go elsewhere.
  if (watched == panelHandle_ && event->type() == QEvent::Expose) {
    if (panelHandle_->isExposed() && panel_ && panel_->isVisible() && !panel_->isActiveWindow())
      WindowManagerState::takeKeyboardFocus(panelHandle_);
    return false;
  }
  if (watched == panel_ && event->type() == QEvent::Resize && panel_->isVisible()) placePanel();
  if (watched == panel_ && panel_->isVisible()) {
    if (event->type() == QEvent::WindowDeactivate) {
      sinceFocusLost_.start();
      panel_->hide();
    } else if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
      panel_->hide();
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace velmora
