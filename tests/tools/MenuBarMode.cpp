/*
 * Keeps a tray icon and its popover running on the shared AppState and tells a callback where the
 * popover stands. Frames from the manager switch the active source to AirPlay. An event filter on
 * the panel turns show, move and resize events into queued calls that measure it and pass the
 * result on. The state is held by reference, so the destructor clears the sources that were set in
 * it.
 */
#include "MenuBarMode.h"

#include <QEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include "AirPlay/AirPlayScreenStreamManager.h"
#include "App/AppSettings.h"
#include "App/AppState.h"
#include "App/RunningSources.h"
#include "App/SoftwareUpdateController.h"
#include "App/VelmoraSharedAppServices.h"
#include "Views/App/VelmoraMainWindow.h"
#include "Views/App/VelmoraMenuBarExtra.h"

namespace velmora::tools {

namespace {

class MenuBarMode : public QObject {
 public:
  MenuBarMode(std::shared_ptr<AirPlayScreenStreamManager> manager, int thumbnailWidth,
              std::function<void(QRect, QRect, QString)> shown)
      : state_(VelmoraSharedAppServices::appState()), shown_(std::move(shown)) {
    // Zero or a negative width leaves the stored setting as it is.
    if (thumbnailWidth > 0) AppSettings().setMenuBarThumbnailWidth(thumbnailWidth);
    state_.setRunningSources(std::make_shared<RunningSources>(manager, nullptr));
    // Video arriving makes AirPlay the picture shown, as Easy mode does.
    connect(manager.get(), &AirPlayScreenStreamManager::framePublished, this,
            [this, receiver = std::weak_ptr(manager)](const QImage& image) {
              // Acts on the first usable frame, and again only if another source became active in
              // between; other frames cost just this test.
              if (!image.isNull() && state_.activeVideoSource() != VelmoraVideoSourceKind::airPlay) {
                state_.setActiveVideoSource(VelmoraVideoSourceKind::airPlay);
                // The lambda is stored in the manager's own connection, so it holds a weak
                // pointer: a shared one would keep the manager alive through itself.
                state_.setActiveSource(receiver.lock());
              }
            });
    // With no main window, "Show Velmora" opens one, as a second launch does.
    extra_ = std::make_unique<VelmoraMenuBarExtra>(state_, [this] {
      if (!window_)
        window_ = new VelmoraMainWindow(state_, VelmoraSharedAppServices::updaterController().updater(), {});
      window_->show();
      window_->raise();
      window_->activateWindow();
    });
    if (extra_->panel()) extra_->panel()->installEventFilter(this);
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Its height follows the page shown, so it may move and resize while open.
    const bool changed = (event->type() == QEvent::Resize || event->type() == QEvent::Move) && extra_->panel() &&
                         extra_->panel()->isVisible();
    // The filter runs before the panel handles the event, so the measuring waits for the event
    // loop to come round.
    if ((event->type() == QEvent::Show || changed) && shown_) QTimer::singleShot(0, this, [this] { reportShown(); });
    return QObject::eventFilter(watched, event);
  }

  ~MenuBarMode() override {
    // The tray icon goes before the window, since its callback can create or raise one.
    extra_.reset();
    delete window_;
    state_.setRunningSources(nullptr);
    state_.setActiveSource(nullptr);
  }

 private:
  void reportShown() {
    QWidget* panel = extra_->panel();
    // The popover may have closed between the event and this queued call.
    if (!panel || !panel->isVisible()) return;
    QRect button;
    for (auto* b : panel->findChildren<QPushButton*>())
      if (b->text() == "Show Velmora") button = QRect(b->mapToGlobal(QPoint(0, 0)), b->size());
    QString waiting;
    if (auto* label = panel->findChild<QLabel*>("menu-bar-waiting-status"); label && label->isVisible())
      waiting = label->text();
    shown_(panel->frameGeometry(), button, waiting);
  }

  AppState& state_;
  std::function<void(QRect, QRect, QString)> shown_;
  std::unique_ptr<VelmoraMenuBarExtra> extra_;
  // Turns null if the window is deleted elsewhere, so the next "Show Velmora" builds a new one.
  QPointer<VelmoraMainWindow> window_;
};

}  // namespace

std::unique_ptr<QObject> startMenuBar(std::shared_ptr<AirPlayScreenStreamManager> manager, int thumbnailWidth,
                                      std::function<void(QRect, QRect, QString)> shown) {
  return std::make_unique<MenuBarMode>(std::move(manager), thumbnailWidth, std::move(shown));
}

}  // namespace velmora::tools
