/*
 * Keeps a toolbar in step with the connection and the running stream, and carries out its two
 * actions. Signals from the app state, the device manager and the current streams lead to
 * reevaluate(), which sets visibility and dot colour afresh from the present state. watchStreams()
 * renews the per-stream connections when the set of streams changes. home() chains the press, the
 * reading of the passcode and the unlock through callbacks, which check that the toolbar still
 * exists; disconnectPhone() runs straight through.
 */
#include "Views/Classic/ToolbarView.h"

#include <QAction>
#include <QHBoxLayout>
#include <QToolButton>

#include "App/AppState.h"
#include "App/Classic/ClassicStreams.h"
#include "Device/DeviceManager.h"
#include "Display/H264StreamManager.h"
#include "Display/MJPEGStreamManager.h"
#include "Display/ScreenshotStreamManager.h"
#include "Utilities/VelmoraLogger.h"
#include "Views/Classic/MainWindow.h"
#include "Views/Classic/PulsingDot.h"
#include "Views/Style/VelmoraAccessibility.h"
#include "Views/Style/VelmoraSymbols.h"
#include "WDA/WDAClient.h"

namespace velmora {

const QColor ToolbarView::blue(0, 122, 255), ToolbarView::green(52, 199, 89), ToolbarView::yellow(255, 204, 0),
    ToolbarView::red(255, 59, 48);

// The toolbar's status item: the pulsing dot in the stream's colour.
class StatusDot : public QWidget {
 public:
  explicit StatusDot(QWidget* parent) : QWidget(parent) {
    setFixedSize(20, 20);
    VelmoraAccessibility::set(this, "native-toolbar-stream-status", "Stream status");
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    dot_ = new PulsingDot(ToolbarView::red, this);
    layout->addWidget(dot_, 0, Qt::AlignCenter);
  }
  void setColor(const QColor& color) {
    // reevaluate() passes a colour on each signal, so an unchanged one stops here and leaves the
    // pulsing dot alone. color_ starts as the red the dot was built with, so the first call
    // compares correctly too.
    if (color_ == color) return;
    color_ = color;
    dot_->setColor(color);
  }
  const QColor& color() const { return color_; }

 private:
  PulsingDot* dot_;
  QColor color_ = ToolbarView::red;
};

ToolbarView::ToolbarView(AppState& appState, DeviceManager& deviceManager, AutoUnlockEnvironment autoUnlock,
                         QWidget* parent)
    : QToolBar(parent), appState_(appState), deviceManager_(&deviceManager), autoUnlock_(std::move(autoUnlock)) {
  setObjectName("native-toolbar");
  setMovable(false);
  setFloatable(false);
  setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  setContextMenuPolicy(Qt::PreventContextMenu);

  dot_ = new StatusDot(this);
  items_.push_back(addWidget(dot_));
  auto* spacer = new QWidget(this);
  spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  VelmoraAccessibility::hide(spacer);
  // The spacer is listed too, so it is hidden along with the rest.
  items_.push_back(addWidget(spacer));

  const QColor text = palette().color(QPalette::ButtonText);
  auto button = [&](const char* identifier, const QString& title, const char* symbol, auto action) {
    auto* item = addAction(QIcon(VelmoraSymbols::pixmap(symbol, 14, text, devicePixelRatioF())), title);
    item->setObjectName(identifier);
    connect(item, &QAction::triggered, this, action);
    if (auto* control = widgetForAction(item)) VelmoraAccessibility::set(control, identifier, title);
    items_.push_back(item);
  };
  button("native-toolbar-home", "Home", "house", &ToolbarView::home);
  button("native-toolbar-disconnect", "Disconnect", "xmark.circle", &ToolbarView::disconnectPhone);

  connect(&appState_, &AppState::connectionStateChanged, this, &ToolbarView::reevaluate);
  connect(&ClassicStreams::of(appState_), &ClassicStreams::changed, this, &ToolbarView::watchStreams);
  connect(&deviceManager, &DeviceManager::connectionStateChanged, this, &ToolbarView::reevaluate);
  // Connects to streams that already exist and sets the first visibility and colour.
  watchStreams();
}

ToolbarView::~ToolbarView() {
  for (auto& c : streamConnections_) disconnect(c);
}

QColor ToolbarView::streamColor(const AppState& appState) {
  // in() may find no streams object for this state, which counts as nothing running.
  const ClassicStreams* streams = ClassicStreams::in(appState);
  if (!streams) return red;
  if (const auto& h264 = streams->h264(); h264 && h264->isStreaming()) return blue;
  // With H.264 idle and both MJPEG and screenshots streaming, the result is green.
  if (const auto& mjpeg = streams->mjpeg(); mjpeg && mjpeg->isStreaming()) return green;
  if (const auto& shots = streams->screenshots(); shots && shots->isStreaming()) return yellow;
  return red;
}

// The items are shown and hidden together, so the first one answers for them all.
bool ToolbarView::showsControls() const { return items_.front()->isVisible(); }
QColor ToolbarView::dotColor() const { return dot_->color(); }

void ToolbarView::watchStreams() {
  // The old connections go first: a stream that survives the change would otherwise be connected
  // twice, and a replaced one could still trigger updates.
  for (auto& c : streamConnections_) disconnect(c);
  streamConnections_.clear();
  auto watch = [this](auto* stream, auto signal) {
    if (stream) streamConnections_.push_back(connect(stream, signal, this, &ToolbarView::reevaluate));
  };
  const ClassicStreams& streams = ClassicStreams::of(appState_);
  watch(streams.h264().get(), &H264StreamManager::isStreamingChanged);
  watch(streams.mjpeg().get(), &MJPEGStreamManager::isStreamingChanged);
  watch(streams.screenshots().get(), &ScreenshotStreamManager::isStreamingChanged);
  // The change of streams may itself alter the colour, with no signal from a stream to follow.
  reevaluate();
}

void ToolbarView::reevaluate() {
  const bool connected = appState_.connectionState().isConnected();
  // Visibility is set on the actions because a toolbar does not follow show() and hide() on the
  // widgets added to it.
  for (auto* item : items_) item->setVisible(connected);
  dot_->setColor(streamColor(appState_));
}

void ToolbarView::home() {
  // The callbacks below hold this guarded pointer, which turns null when the toolbar is destroyed.
  QPointer<ToolbarView> self(this);
  auto unlock = [self] {
    if (!self) return;
    const auto& environment = self->autoUnlock_;
    // Goes on only if both callables are set and the preference, asked at this moment, is on.
    if (!environment.autoUnlockEnabled || !environment.autoUnlockEnabled() || !environment.readPasscode) return;
    environment.readPasscode([self](std::optional<std::string> passcode) {
      if (!self || !passcode) return;
      // Fetched now and not when Home was pressed, since the client or the socket may have changed
      // in the meantime.
      auto client = self->appState_.wdaClient;
      auto socket = self->appState_.inputSocket();
      if (client && socket) MainWindow::performAutoUnlock(client, socket, *passcode, self->autoUnlock_);
      std::fill(passcode->begin(), passcode->end(), '\0');
    });
  };
  if (auto client = appState_.wdaClient) {
    // A failed press does not stop the unlock. One the server never took
    // (the tunnel could not reach the phone) is the user's press lost, so it
    // goes once more; one it may have acted on is not repeated.
    std::weak_ptr<WDAClient> weakClient = client;
    // The weak reference keeps a pending callback from holding its own client alive.
    client->pressButton("home", [weakClient, unlock](WDAClient::Result<void> pressed) {
      if (pressed || !pressed.error().unanswered) {
        if (!pressed)
          VelmoraLogger::ui().error("[Toolbar] home press failed: %{public}s", pressed.error().localizedDescription());
        return unlock();
      }
      auto client = weakClient.lock();
      if (!client) return unlock();
      VelmoraLogger::ui().error("[Toolbar] home press not taken, sending it again: %{public}s",
                                pressed.error().localizedDescription());
      // Whatever this second press gives, the unlock follows and there is no third press.
      client->pressButton("home", [unlock](WDAClient::Result<void> again) {
        if (!again)
          VelmoraLogger::ui().error("[Toolbar] home press failed: %{public}s", again.error().localizedDescription());
        unlock();
      });
    });
  } else {
    unlock();
  }
}

void ToolbarView::disconnectPhone() {
  const auto& log = VelmoraLogger::ui();
  // Read before anything is disconnected, so the log shows the state at the time of the request.
  const std::string deviceState = deviceManager_ ? toString(deviceManager_->connectionState()) : "disconnected";
  log.info("[ToolbarDisconnect] requested source=native-toolbar activeSource=%{public}s connectionState=%{public}s "
           "deviceConnectionState=%{public}s",
           toString(appState_.activeVideoSource()), toString(appState_.connectionState()), deviceState);
  appState_.disconnect();
  log.info("[ToolbarDisconnect] appState disconnect completed source=native-toolbar activeSource=%{public}s",
           toString(appState_.activeVideoSource()));
  // The guarded pointer is null once the device manager is gone, and then only the app state is
  // disconnected.
  if (!deviceManager_) return;
  deviceManager_->disconnect();
  log.info(
      "[ToolbarDisconnect] deviceManager disconnect completed source=native-toolbar deviceConnectionState=%{public}s",
      toString(deviceManager_->connectionState()));
}

}  // namespace velmora
