/*
 * Keeps at most one guide window and controls its lifetime. show() creates the panel or brings the
 * open one forward. A dismissal from the guide arrives at close(), which closes the panel; its
 * closeEvent() then calls willClose, which leads to windowClosing(). A close by the user joins the
 * same path at closeEvent(), so the window is released in one place.
 */
#include "Views/Setup/VelmoraSetupTutorialWindowController.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <cmath>

#include "Utilities/VelmoraLogger.h"
#include "Views/Setup/VelmoraSetupTutorialView.h"

namespace velmora {

namespace {

const Logger& log() { return VelmoraLogger::easyMode(); }

// Points are pixels at scale 1; the window is never smaller than the content asks.
QSize pixels(const QSizeF& size) { return QSize(int(std::lround(size.width())), int(std::ceil(size.height()))); }

}  // namespace

VelmoraSetupTutorialPanel::VelmoraSetupTutorialPanel() : QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint) {
  setWindowTitle("Velmora Setup");
  // The panel outlives its own close; the controller schedules the deletion.
  setAttribute(Qt::WA_DeleteOnClose, false);
}

void VelmoraSetupTutorialPanel::closeEvent(QCloseEvent* event) {
  QWidget::closeEvent(event);
  if (event->isAccepted() && willClose) willClose(this);
}

VelmoraSetupTutorialWindowController::~VelmoraSetupTutorialWindowController() {
  // The window's link to this controller must not outlive it.
  if (!window_) return;
  // Cleared before close(), so closing does not call back into a controller being destroyed.
  // windowClosing() is then not run, which is why the deletion is scheduled here.
  window_->willClose = nullptr;
  window_->close();
  window_->deleteLater();
}

VelmoraSetupTutorialView* VelmoraSetupTutorialWindowController::guide() const {
  return window_ ? window_->findChild<VelmoraSetupTutorialView*>() : nullptr;
}

void VelmoraSetupTutorialWindowController::show() {
  log().info("[SetupTutorialWindow] show requested hasExistingWindow=%{bool}d", !window_.isNull());
  if (window_) {
    log().info("[SetupTutorialWindow] branch=reuse-existing-window");
    window_->show();
    window_->raise();
    window_->activateWindow();
    return;
  }
  const QSizeF size(contentWidth, contentHeight);
  log().info("[SetupTutorialWindow] branch=create-floating-panel width=%f height=%f", size.width(), size.height());
  auto* panel = new VelmoraSetupTutorialPanel;
  panel->setMinimumSize(pixels(size));
  panel->setPalette(VelmoraSetupTutorialView::darkPalette());
  auto* layout = new QVBoxLayout(panel);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(makeHostingView(size, panel));
  panel->resize(pixels(size));
  panel->willClose = [this](QObject* closing) { windowClosing(closing); };
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    // A panel of 686 by 703 in an available area of 1920 by 1040 at the origin lands at 617, 168.
    // Without a primary screen the position is left to the window system.
    QRect frame(QPoint(), panel->size());
    frame.moveCenter(screen->availableGeometry().center());
    panel->move(frame.topLeft());
  }
  panel->show();
  panel->raise();
  panel->activateWindow();
  window_ = panel;
  log().info("[SetupTutorialWindow] floating panel shown");
}

VelmoraSetupTutorialView* VelmoraSetupTutorialWindowController::makeHostingView(const QSizeF& size, QWidget* parent) {
  log().info("[SetupTutorialWindow] makeHostingView width=%f height=%f", size.width(), size.height());
  // The guide keeps this callback, so it holds a guarded pointer and does nothing once the
  // controller is gone.
  QPointer<VelmoraSetupTutorialWindowController> self(this);
  auto* view = new VelmoraSetupTutorialView(
      [self](const std::string& reason) {
        if (self) self->close(reason);
      },
      parent);
  view->resize(pixels(size));
  return view;
}

void VelmoraSetupTutorialWindowController::close(const std::string& reason) {
  if (!window_) {
    log().info("[SetupTutorialWindow] close skipped reason=%{public}s branch=no-window", reason);
    return;
  }
  log().info("[SetupTutorialWindow] close requested reason=%{public}s branch=close-window", reason);
  // The close itself tells windowClosing, which forgets the window.
  window_->close();
}

void VelmoraSetupTutorialWindowController::windowClosing(QObject* closingWindow) {
  if (!window_ || closingWindow != window_.data()) {
    log().info("[SetupTutorialWindow] windowWillClose branch=untracked-window");
    return;
  }
  log().info("[SetupTutorialWindow] windowWillClose branch=release-window");
  // Kept in a local because window_ is cleared first; a later show() then makes a new panel.
  // Deletion waits for the event loop, since the close may have started in a button click inside
  // this very window.
  VelmoraSetupTutorialPanel* closing = window_;
  window_ = nullptr;
  closing->willClose = nullptr;
  closing->deleteLater();
}

}  // namespace velmora
