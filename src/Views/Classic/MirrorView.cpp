/*
 * Draws the connected phone and keeps the widgets over it in step with the application state.
 * State, stream and resize events lead to refresh(), which picks a picture with choosePicture,
 * rebuilds the picture widget only when its key changes, then updates the overlay, status bar,
 * source connections and layout. Video frames go from a source straight to the FrameView, so
 * refresh() matters mostly while a placeholder is up. Lite mode adds a polling chain, guarded by
 * pollGeneration_ and alive_, which stores each parsed tree in AppState. Showing the view starts
 * observing and polling; hiding it ends both and stops the sources.
 */
#include "Views/Classic/MirrorView.h"

#include <QHideEvent>
#include <QLabel>
#include <QProgressBar>
#include <QShowEvent>
#include <QVBoxLayout>
#include <algorithm>

#include "App/AppSettings.h"
#include "App/AppState.h"
#include "App/Classic/ClassicStreams.h"
#include "App/RunningSources.h"
#include "Display/H264StreamManager.h"
#include "Display/MJPEGStreamManager.h"
#include "Display/ScreenshotStreamManager.h"
#include "Display/VideoSource.h"
#include "Platform/Queues/MainQueue.h"
#include "Utilities/VelmoraLogger.h"
#include "Views/Classic/AccessibilityDisplay.h"
#include "Views/Classic/FrameView.h"
#include "Views/Classic/InputOverlay.h"
#include "Views/Classic/InputOverlayView.h"
#include "Views/Classic/LiveStatusBarView.h"
#include "Views/Classic/ScreenshotSaver.h"
#include "WDA/AccessibilityTreeParser.h"
#include "WDA/WDAClient.h"

namespace velmora {

namespace {

using namespace std::chrono_literals;
// The pause runs from one reply to the next request, so it is not a fixed period: a reply that
// takes 300 ms gives a request about every 800 ms.
constexpr auto pollPause = 500ms;

// A busy indicator with its title, shown until a source has a frame.
QWidget* progress(const QString& title, QWidget* parent) {
  auto* box = new QWidget(parent);
  box->setObjectName("mirror-progress");
  box->setAccessibleName(title);
  // Without this the palette's black Window colour would not be painted, as a plain child widget
  // leaves its background to the parent.
  box->setAutoFillBackground(true);
  QPalette palette = box->palette();
  palette.setColor(QPalette::Window, Qt::black);
  palette.setColor(QPalette::WindowText, Qt::white);
  box->setPalette(palette);
  auto* column = new QVBoxLayout(box);
  column->addStretch();
  auto* bar = new QProgressBar(box);
  // Equal minimum and maximum put a QProgressBar in its busy state, with no percentage.
  bar->setRange(0, 0);
  bar->setMaximumWidth(120);
  bar->setTextVisible(false);
  column->addWidget(bar, 0, Qt::AlignHCenter);
  auto* label = new QLabel(title, box);
  label->setObjectName("mirror-progress-title");
  column->addWidget(label, 0, Qt::AlignHCenter);
  column->addStretch();
  return box;
}

// The cable among the running sources: the classic window's own capture.
std::shared_ptr<VideoSource> cableOf(const AppState& s) {
  // No running port and a port without a cable source both come out as null, so callers have one
  // test to make.
  const CableStatusPort* running = s.runningSources().get();
  return running ? running->cableSource() : nullptr;
}

// An image that is present but null counts as no frame, which keeps placeholders up until there
// are pixels to draw.
bool hasFrame(const VideoSource& source) {
  const auto frame = source.latestFrame();
  return frame && !frame->isNull();
}

}  // namespace

// The initializers after options_ read the member, not the parameter, which has been moved from by
// then; this relies on options_ being declared before time_ and scrollSensitivity_. The
// sensitivity is fixed here for the life of the view.
MirrorView::MirrorView(AppState& appState, QObject* deviceManager, Options options, QWidget* parent)
    : QWidget(parent),
      appState_(appState),
      streams_(ClassicStreams::of(appState)),
      options_(std::move(options)),
      time_(options_.time ? options_.time : TimeSource::system()),
      scrollSensitivity_(options_.scrollSensitivity.value_or(AppSettings().scrollSensitivity())) {
  setObjectName("mirror-view");
  setAccessibleName("Mirror");
  setAutoFillBackground(true);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, Qt::black);
  setPalette(palette);
  statusBar_ = new LiveStatusBarView(this);
  lite_ = appState_.displayMode() == DisplayMode::accessibility;

  auto changed = [this] { refresh(); };
  for (auto signal :
       {&AppState::phoneScreenSizeChanged, &AppState::accessibilityTreeChanged, &AppState::activeVideoSourceChanged,
        &AppState::inputWSConnectedChanged, &AppState::keyboardExtConnectedChanged, &AppState::connectionStateChanged,
        &AppState::runningSourcesChanged})
    connect(&appState_, signal, this, changed);
  connect(&streams_, &ClassicStreams::changed, this, changed);
  connect(&appState_, &AppState::displayModeChanged, this, [this] {
    // Auto and Screen resolve alike: only a change to or from Lite counts.
    const bool lite = appState_.displayMode() == DisplayMode::accessibility;
    if (lite != lite_) {
      lite_ = lite;
      // Stopping comes first in both directions, so a reply still on its way for the old mode is
      // dropped by its generation.
      stopAccessibilityPolling();
      if (lite_ && shown_) startAccessibilityPolling();
    }
    refresh();
  });
  if (deviceManager) connect(deviceManager, &QObject::objectNameChanged, this, changed);
  refresh();
}

// Poll callbacks may outlive the view; they look at this flag through a weak pointer before
// touching any member.
MirrorView::~MirrorView() { *alive_ = false; }

// The order of the tests is the priority: Lite beats every video source, then cable, H.264, MJPEG
// and screenshots.
MirrorView::Picture MirrorView::choosePicture(const AppState& s) {
  if (s.displayMode() == DisplayMode::accessibility)
    return s.accessibilityTree() ? Picture::accessibility : Picture::loadingAccessibility;
  // A running cable source is not enough; it must also be the active one, otherwise the streams
  // below are considered.
  if (cableOf(s) && s.activeVideoSource() == VelmoraVideoSourceKind::iosScreenCaptureUSB)
    return Picture::iosScreenCapture;
  const ClassicStreams* streams = ClassicStreams::in(s);
  if (!streams) return Picture::loading;
  // A stopped stream that still has a frame keeps its place, so the last picture stays up. If
  // H.264 has stopped with a frame and MJPEG is streaming, the answer is still h264.
  if (const auto& h264 = streams->h264(); h264 && (h264->isStreaming() || hasFrame(*h264))) return Picture::h264;
  if (const auto& mjpeg = streams->mjpeg(); mjpeg && (mjpeg->isStreaming() || hasFrame(*mjpeg))) return Picture::mjpeg;
  // Screenshots count only while streaming; a leftover frame does not select them.
  if (streams->screenshots() && streams->screenshots()->isStreaming()) return Picture::screenshot;
  return Picture::loading;
}

double MirrorView::scaleForAccessibility() const {
  const QSizeF phone = appState_.phoneScreenSize();
  // Zero stands for "phone size not known yet" and avoids dividing by it. Otherwise the smaller
  // ratio makes the whole screen fit: a 390 x 844 phone in a 390 x 422 view gives min(1, 0.5) =
  // 0.5.
  if (!(phone.width() > 0 && phone.height() > 0)) return 0;
  return std::min(width() / phone.width(), height() / phone.height());
}

// Can be called at any time and as often as needed: it derives everything again from the current
// state and replaces the picture widget only when it has to.
void MirrorView::refresh() {
  const Picture picture = choosePicture(appState_);
  const void* source = nullptr;
  bool frameShown = false;
  switch (picture) {
    case Picture::iosScreenCapture: {
      const auto cable = cableOf(appState_);
      source = cable.get();
      // The pointers dereferenced in this switch are set, because choosePicture returns each of
      // these values only after finding its source.
      frameShown = hasFrame(*cable);
      break;
    }
    case Picture::h264:
      source = streams_.h264().get();
      frameShown = hasFrame(*streams_.h264());
      break;
    case Picture::mjpeg:
      source = streams_.mjpeg().get();
      frameShown = hasFrame(*streams_.mjpeg());
      break;
    case Picture::screenshot:
      source = streams_.screenshots().get();
      frameShown = hasFrame(*streams_.screenshots());
      break;
    default: break;
  }
  // A placeholder gives way to the frame view once the source has a frame.
  const void* key = frameShown ? source : static_cast<const char*>(source) + 1;
  // The key is only compared, never dereferenced. A source at address 1000 has key 1001 while it
  // waits and 1000 once it has a frame, so the first frame forces a rebuild and later ones do not.
  // A cable without a frame is rebuilt on each refresh, because its placeholder shows the changing
  // status text.
  if (picture != picture_ || key != pictureSource_ || !pictureWidget_ ||
      (picture == Picture::iosScreenCapture && !frameShown)) {
    picture_ = picture;
    pictureSource_ = key;
    rebuildPicture();
  }
  // The schematic widget survives from tree to tree; only its content and scale are replaced.
  if (accessibility_)
    accessibility_->setContent(appState_.accessibilityTree(), appState_.phoneScreenSize(), scaleForAccessibility());

  // The overlay exists exactly as long as there is a client to send input to. Its callbacks are
  // configured again on each refresh, since they depend on the view size, phone size and sockets
  // of the moment.
  if (appState_.wdaClient) {
    if (!overlay_) {
      overlay_ = new InputOverlayView(time_, this);
      overlay_->show();
    }
    InputOverlay{appState_.phoneScreenSize(),
                 QSizeF(size()),
                 appState_.wdaClient,
                 appState_.inputSocket(),
                 appState_.keyboardExtSocket(),
                 scrollSensitivity_,
                 options_.autoUnlock ? *options_.autoUnlock : InputOverlay::applicationAutoUnlock(time_)}
        .configureCallbacks(*overlay_);
  } else if (overlay_) {
    // This is a plain pointer, so it must be cleared by hand: layoutChildren and the next refresh
    // test it.
    delete overlay_;
    overlay_ = nullptr;
  }

  LiveStatusBarView::Sources sources{cableOf(appState_),
                                     streams_.h264(),
                                     streams_.mjpeg(),
                                     streams_.screenshots(),
                                     lite_ ? DisplayMode::accessibility : DisplayMode::screenshot,
                                     appState_.activeVideoSource(),
                                     appState_.inputWSConnected(),
                                     appState_.keyboardExtConnected()};
  statusBar_->setSources(std::move(sources));
  // The stream managers and the cable can be replaced between refreshes, so the connections are
  // renewed. Layout comes last, to place and stack widgets created above.
  watchManagers();
  layoutChildren();
}

void MirrorView::rebuildPicture() {
  // The schematic may be the widget deleted here, hence accessibility_ is cleared with it.
  // pictureWidget_ is a QPointer and becomes null by itself.
  delete pictureWidget_;
  accessibility_ = nullptr;
  QWidget* widget = nullptr;
  auto frameOr = [&](VideoSource* source, const QString& waiting) -> QWidget* {
    const auto frame = source->latestFrame();
    if (!frame || frame->isNull()) return progress(waiting, this);
    auto* view = new FrameView(this);
    // The frame already at hand is passed along, so the view need not wait for the source's next
    // one.
    view->follow(*source, *frame);
    return view;
  };
  switch (picture_) {
    case Picture::accessibility: widget = accessibility_ = new AccessibilityDisplay(this); break;
    case Picture::loadingAccessibility: widget = progress("Loading accessibility tree...", this); break;
    case Picture::iosScreenCapture: {
      const CableStatusPort& running = *appState_.runningSources();
      widget = frameOr(running.cableSource().get(), QString::fromStdString(running.cableStatusText()));
      break;
    }
    case Picture::h264: widget = frameOr(streams_.h264().get(), "Connecting to video..."); break;
    case Picture::mjpeg: widget = frameOr(streams_.mjpeg().get(), "Connecting to stream..."); break;
    case Picture::screenshot: widget = frameOr(streams_.screenshots().get(), "Loading..."); break;
    case Picture::loading: widget = progress("Loading...", this); break;
  }
  pictureWidget_ = widget;
  // A child created after its parent became visible stays hidden until it is shown explicitly.
  widget->show();
}

void MirrorView::watchManagers() {
  // Without dropping the old connections each refresh would add another set, and one signal would
  // then trigger several refreshes.
  for (auto& c : managerConnections_) disconnect(c);
  managerConnections_.clear();
  auto changed = [this] { refresh(); };
  // Until a frame is up, each new frame may replace a placeholder; once it
  // is, frames go straight to the frame view and nothing here runs.
  auto firstFrame = [this](const QImage&) {
    // Any picture widget other than a FrameView is a placeholder or the schematic, and the
    // schematic takes nothing from video frames.
    if (!qobject_cast<FrameView*>(pictureWidget_.data()) && picture_ != Picture::accessibility) refresh();
  };
  if (auto* m = streams_.h264().get()) {
    managerConnections_.push_back(connect(m, &H264StreamManager::isStreamingChanged, this, changed));
    managerConnections_.push_back(connect(m, &H264StreamManager::framePublished, this, firstFrame));
  }
  if (auto* m = streams_.mjpeg().get()) {
    managerConnections_.push_back(connect(m, &MJPEGStreamManager::isStreamingChanged, this, changed));
    managerConnections_.push_back(connect(m, &MJPEGStreamManager::framePublished, this, firstFrame));
  }
  if (auto* m = streams_.screenshots().get()) {
    managerConnections_.push_back(connect(m, &ScreenshotStreamManager::isStreamingChanged, this, changed));
    managerConnections_.push_back(connect(m, &ScreenshotStreamManager::framePublished, this, firstFrame));
  }
  if (const auto cable = cableOf(appState_)) {
    managerConnections_.push_back(cable->connectFrames(this, firstFrame));
    // While the cable has no frame, its changes are what bring a new status text to the
    // placeholder.
    managerConnections_.push_back(cable->connectChanges(this, [this] {
      if (!qobject_cast<FrameView*>(pictureWidget_.data()) && picture_ == Picture::iosScreenCapture) refresh();
    }));
  }
}

// Stacking from the bottom is picture, overlay, status bar. The bar is centred on the lower edge:
// 200 wide in a 390 wide view, it starts at x = 95.
void MirrorView::layoutChildren() {
  const QRect all = rect();
  if (pictureWidget_) pictureWidget_->setGeometry(all);
  if (overlay_) {
    overlay_->setGeometry(all);
    overlay_->raise();
  }
  statusBar_->adjustSize();
  const QSize bar = statusBar_->sizeHint();
  statusBar_->setGeometry((width() - bar.width()) / 2, height() - bar.height(), bar.width(), bar.height());
  statusBar_->raise();
}

void MirrorView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  refresh();  // the overlay's mapping and the schematic's scale follow the size
}

void MirrorView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Spontaneous events come from the window system, such as restoring a minimized window, and do
  // not count as appearing. shown_ pairs each setup with one teardown in hideEvent.
  if (event->spontaneous() || shown_) return;
  shown_ = true;
  NotificationCenter& center = options_.center ? *options_.center : NotificationCenter::defaultCenter();
  saveObserver_ = center.addObserver("saveScreenshot", [this](const Notification&) { saveCurrentFrame(); });
  // The mode handler starts polling only in a shown view, so a view that was already in Lite mode
  // starts here.
  if (lite_) startAccessibilityPolling();
}

// Ends what showEvent began and also stops the sources, which showEvent does not start again.
// Minimizing the window is spontaneous and leaves them running.
void MirrorView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (event->spontaneous() || !shown_) return;
  shown_ = false;
  saveObserver_.reset();
  stopAccessibilityPolling();
  if (const CableStatusPort* running = appState_.runningSources().get()) running->stopCapture("MirrorView disappeared");
  if (auto& m = streams_.h264()) m->stop();
  if (auto& m = streams_.mjpeg()) m->stop();
  if (auto& m = streams_.screenshots()) m->stop();
}

void MirrorView::stopAccessibilityPolling() {
  // Nothing is cancelled; a request or pause under way finds its generation outdated and ends
  // there.
  ++pollGeneration_;
  pollRunning_ = false;
}

void MirrorView::startAccessibilityPolling() {
  stopAccessibilityPolling();
  pollRunning_ = true;
  poll(pollGeneration_, std::make_shared<AccessibilityTreeParser>());
}

// One link of a chain: request, reply, pause, next link. The next request waits for the reply, so
// requests of one chain never overlap. Without a client the chain ends and isPolling() turns
// false.
void MirrorView::poll(std::uint64_t generation, std::shared_ptr<AccessibilityTreeParser> parser) {
  if (generation != pollGeneration_) return;
  auto client = appState_.wdaClient;
  if (!client) {
    pollRunning_ = false;
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  client->accessibilityTree([this, alive, generation, parser](WDAClient::Result<std::string> xml) {
    // The alive test must come first, since pollGeneration_ belongs to a view that may be gone.
    if (auto a = alive.lock(); !a || !*a || generation != pollGeneration_) return;
    // A failed request or an unreadable tree keeps the previous tree, and polling goes on.
    if (xml)
      if (auto root = parser->parse(*xml)) appState_.setAccessibilityTree(std::move(root));
    time_->schedule(MainQueue::shared(), pollPause, std::make_shared<WorkItem>(), [this, alive, generation, parser] {
      // Only the view's life is tested here; poll() checks the generation itself.
      if (auto a = alive.lock(); a && *a) poll(generation, parser);
    });
  });
}

// Goes by which source has a frame, not by the picture on screen, so it also works in Lite mode.
// The last stored screenshot is the fallback; no image and a failed write both return nullopt.
std::optional<std::string> MirrorView::saveCurrentFrame() {
  std::optional<QImage> image;
  if (const auto cable = cableOf(appState_); cable && hasFrame(*cable)) image = cable->latestFrame();
  else if (auto& h = streams_.h264(); h && hasFrame(*h)) image = h->currentFrame();
  else if (auto& j = streams_.mjpeg(); j && hasFrame(*j)) image = j->currentFrame();
  else if (auto& s = streams_.screenshots(); s && hasFrame(*s)) image = s->currentFrame();
  if (!image && appState_.lastScreenshot()) image = appState_.lastScreenshot();
  if (!image || image->isNull()) return std::nullopt;
  auto saved = ScreenshotSaver::saveCurrentFrame(*image);
  if (!saved) {
    VelmoraLogger::ui().error("[MirrorView] saving the frame failed: %s", saved.error());
    return std::nullopt;
  }
  VelmoraLogger::ui().info("[MirrorView] frame saved to %s", saved->string());
  return saved->string();
}

}  // namespace velmora
