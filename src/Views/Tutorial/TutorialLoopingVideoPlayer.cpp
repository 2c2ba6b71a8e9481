/*
 * Plays a muted video in a loop inside a widget and draws its frames and controls itself. A
 * request for a URL is put on a queue, and when it runs the coordinator builds a player whose
 * frames go to the surface's sink, where each one is converted to an image and painted. The
 * control bar is handed the new player through the playerChanged callback and drives it directly.
 * Teardown runs the other way: the pending request is dropped, the player paused and detached from
 * the sink, and the bar told to let go of it.
 */
#include "Views/Tutorial/TutorialLoopingVideoPlayer.h"

#include <QAudioOutput>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMediaPlayer>
#include <QPainter>
#include <QSlider>
#include <QToolButton>
#include <QVideoFrame>
#include <QVideoSink>

extern "C" {
#include <libswscale/swscale.h>
}

#include "Platform/Queues/MainQueue.h"
#include "Utilities/VelmoraLogger.h"
#include "Views/Style/VelmoraAccessibility.h"
#include "Views/Style/VelmoraSymbols.h"

namespace velmora {

namespace {

constexpr int barHeight = 30;

const Logger& log() { return VelmoraLogger::easyMode(); }

}  // namespace

std::string toString(TutorialVideoControlsStyle style) {
  switch (style) {
    case TutorialVideoControlsStyle::none: return "none";
    case TutorialVideoControlsStyle::inline_: return "inline";
    case TutorialVideoControlsStyle::floating: return "floating";
    case TutorialVideoControlsStyle::minimal: return "minimal";
  }
  // Reached only by a value outside the enumerators.
  return "none";
}

// MARK: Coordinator

TutorialLoopingVideoPlayer::Coordinator::Coordinator(std::string diagnosticName, DispatchQueue& queue)
    : diagnosticName_(std::move(diagnosticName)), queue_(queue) {}

// The observer is cut first, so a status change sent while the player is being destroyed cannot
// reach restartLoop().
TutorialLoopingVideoPlayer::Coordinator::~Coordinator() {
  if (endObserver_) QObject::disconnect(endObserver_);
  // The player goes before the audio output it plays into.
  player_.reset();
}

void TutorialLoopingVideoPlayer::Coordinator::scheduleConfigure(const QUrl& url, TutorialVideoSurface* playerView,
                                                                const std::string& reason) {
  if (currentURL_ == url) {
    log().debug("[TutorialVideoPlayer] configure skipped reason=%{public}s branch=same-url asset=%{public}s", reason,
                diagnosticName_);
    return;
  }
  if (pendingURL_ == url) {
    log().debug("[TutorialVideoPlayer] configure skipped reason=%{public}s branch=already-pending asset=%{public}s",
                reason, diagnosticName_);
    return;
  }
  // The last request wins. Ask for A and then B before the queue runs: pendingURL_ holds B, so A's
  // closure returns without building and B's closure builds. The weak pointers cover a coordinator
  // or surface destroyed while the closure still waits.
  pendingURL_ = url;
  QPointer<Coordinator> self(this);
  QPointer<TutorialVideoSurface> view(playerView);
  queue_.async([self, view, url, reason] {
    if (!self || !view) return;
    // Another file, or a stop, came in between.
    if (self->pendingURL_ != url) return;
    // Cleared before the build, so later closures for the same URL find nothing pending and
    // return.
    self->pendingURL_.reset();
    self->configure(url, view, reason + "-deferred");
  });
}

// Builds a new player for `url` and replaces the old one. `playerView` is dereferenced without a
// test, so it must be alive; the scheduled path checks that before calling.
void TutorialLoopingVideoPlayer::Coordinator::configure(const QUrl& url, TutorialVideoSurface* playerView,
                                                        const std::string& reason) {
  if (currentURL_ == url) {
    log().debug("[TutorialVideoPlayer] configure skipped reason=%{public}s branch=same-url asset=%{public}s", reason,
                diagnosticName_);
    return;
  }
  if (endObserver_) QObject::disconnect(endObserver_);
  auto audio = std::make_unique<QAudioOutput>();
  audio->setMuted(true);
  audio->setVolume(0);
  auto player = std::make_unique<QMediaPlayer>();
  player->setAudioOutput(audio.get());
  player->setSource(url);
  // The handler gets a weak pointer to the player it was connected for, not player_, which may
  // have been replaced by then.
  QPointer<QMediaPlayer> weakPlayer(player.get());
  // At the end of the item the player only reports it; the restart is ours.
  endObserver_ = QObject::connect(player.get(), &QMediaPlayer::mediaStatusChanged, this,
                                  [this, weakPlayer](QMediaPlayer::MediaStatus status) {
                                    if (status == QMediaPlayer::EndOfMedia) restartLoop(weakPlayer);
                                  });
  // The previous player is released without a pause, before its output.
  player_ = std::move(player);
  audio_ = std::move(audio);
  currentURL_ = url;
  // Output is attached before play(), so the first frames already have somewhere to go.
  player_->setVideoOutput(playerView->videoSink());
  player_->play();
  // Called after play() and after the old player is gone, so the listener can read the state of
  // the new one straight away.
  if (playerChanged) playerChanged(player_.get());
  log().info("[TutorialVideoPlayer] configured reason=%{public}s asset=%{public}s muted=%{bool}d volume=%f", reason,
             diagnosticName_, audio_->isMuted(), double(audio_->volume()));
}

// Qt leaves a player stopped at the end of its media, so rewinding alone would not resume it;
// play() has to follow.
void TutorialLoopingVideoPlayer::Coordinator::restartLoop(const QPointer<QMediaPlayer>& player) {
  log().info("[TutorialVideoPlayer] loop restart asset=%{public}s", diagnosticName_);
  if (player) player->setPosition(0);
  if (player) player->play();
}

// Clearing pendingURL_ is what cancels a queued build, since its closure then no longer finds its
// URL. The player and currentURL_ stay, which lets dismantle() still reach the player afterwards.
void TutorialLoopingVideoPlayer::Coordinator::stop(const std::string& reason) {
  pendingURL_.reset();
  if (player_) {
    player_->pause();
    log().info("[TutorialVideoPlayer] stopped reason=%{public}s asset=%{public}s", reason, diagnosticName_);
  } else {
    log().debug("[TutorialVideoPlayer] stop skipped reason=%{public}s branch=no-player asset=%{public}s", reason,
                diagnosticName_);
  }
}

// MARK: Player view

TutorialLoopingVideoPlayer::TutorialLoopingVideoPlayer(Configuration configuration, QWidget* parent,
                                                       DispatchQueue* queue)
    : QWidget(parent),
      configuration_(std::move(configuration)),
      coordinator_(std::make_unique<Coordinator>(configuration_.diagnosticName,
                                                 queue ? *queue : static_cast<DispatchQueue&>(MainQueue::shared()))) {
  setAttribute(Qt::WA_Hover);
  surface_ = new TutorialVideoSurface(this);
  controls_ = new TutorialVideoControlBar(this);
  controls_->toggleFullScreen = [this] { surface_->setFullScreen(!surface_->isFullScreen()); };
  // Set before the first request, so the bar hears of the first player too.
  coordinator_->playerChanged = [this](QMediaPlayer* player) { controls_->setPlayer(player); };
  applyControls();
  coordinator_->scheduleConfigure(configuration_.url, surface_, "makeWidget");
}

// At this point the members and child widgets still exist. The coordinator, and the player with
// it, is destroyed next as a member; the surface and its sink go later, when QWidget deletes its
// children.
TutorialLoopingVideoPlayer::~TutorialLoopingVideoPlayer() { dismantle(); }

// Takes over everything but diagnosticName, which the coordinator copied when it was built.
void TutorialLoopingVideoPlayer::update(const Configuration& configuration) {
  configuration_.url = configuration.url;
  configuration_.controlsStyle = configuration.controlsStyle;
  configuration_.showsFullScreenToggleButton = configuration.showsFullScreenToggleButton;
  applyControls();
  coordinator_->scheduleConfigure(configuration_.url, surface_, "updateWidget");
}

void TutorialLoopingVideoPlayer::dismantle() {
  // Losing the parent and being destroyed both lead here, so the flag lets the teardown run once.
  if (dismantled_) return;
  dismantled_ = true;
  coordinator_->stop("dismantleWidget");
  if (auto* player = coordinator_->player()) player->setVideoOutput(nullptr);
  controls_->setPlayer(nullptr);
}

// Uses isHidden() rather than isVisible(), so the answer does not depend on the parent window
// being on screen.
bool TutorialLoopingVideoPlayer::controlsVisible() const { return !controls_->isHidden(); }

void TutorialLoopingVideoPlayer::applyControls() {
  controls_->setStyle(configuration_.controlsStyle, configuration_.showsFullScreenToggleButton);
  layoutControls();
}

// Places surface and bar by hand, without a layout, and so must run again after a change of size,
// style or hover. In a 320 by 200 widget, the inline bar sits at y 170 under a picture 170 high;
// the floating one sits at x 12, y 160 and is 296 wide, over a picture that fills the widget.
void TutorialLoopingVideoPlayer::layoutControls() {
  const QRect all = rect();
  switch (configuration_.controlsStyle) {
    case TutorialVideoControlsStyle::none:
      controls_->hide();
      surface_->setGeometry(all);
      break;
    case TutorialVideoControlsStyle::inline_:
    case TutorialVideoControlsStyle::minimal:
      surface_->setGeometry(all.adjusted(0, 0, 0, -barHeight));
      controls_->setGeometry(0, all.height() - barHeight, all.width(), barHeight);
      controls_->show();
      break;
    case TutorialVideoControlsStyle::floating:
      surface_->setGeometry(all);
      // The lower bound keeps the width from going negative when the widget is narrower than 24.
      controls_->setGeometry(12, all.height() - barHeight - 10, std::max(0, all.width() - 24), barHeight);
      controls_->setVisible(pointerInside_);
      controls_->raise();
      break;
  }
}

bool TutorialLoopingVideoPlayer::event(QEvent* event) {
  switch (event->type()) {
    case QEvent::Enter:
    case QEvent::HoverEnter:
      pointerInside_ = true;
      layoutControls();
      break;
    case QEvent::Leave:
    case QEvent::HoverLeave:
      pointerInside_ = false;
      layoutControls();
      break;
    case QEvent::ParentChange:
      // Taken out of its window: the player stops with it.
      if (!parentWidget()) dismantle();
      break;
    default: break;
  }
  // The base class still gets the event after the handling above; its event() is what calls
  // resizeEvent() and the other handlers.
  return QWidget::event(event);
}

void TutorialLoopingVideoPlayer::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutControls();
}

// MARK: Surface

TutorialVideoSurface::TutorialVideoSurface(QWidget* parent) : QWidget(parent), sink_(new QVideoSink(this)) {
  // Key presses go to the focused widget, so without a focus policy a click would not let Escape
  // arrive here.
  setFocusPolicy(Qt::ClickFocus);
  // Each frame replaces the last image, and update() only asks for a repaint, so frames that come
  // faster than painting are dropped.
  QObject::connect(sink_, &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame& frame) {
    image_ = convert(frame);
    update();
  });
}

TutorialVideoSurface::~TutorialVideoSurface() { sws_freeContext(scaler_); }

// Converted here with libswscale: QVideoFrame::toImage() sets up a GPU
// context on the X11 platform, after which the GStreamer sink stops
// negotiating and the picture freezes on its first frame.
QImage TutorialVideoSurface::convert(const QVideoFrame& source) {
  // map() is not const, so it needs a copy; QVideoFrame copies share their data and no pixels are
  // duplicated here.
  QVideoFrame frame = source;
  // Nothing is mapped on this way out. Once map() has succeeded, the code below must run through
  // to unmap().
  if (!frame.isValid() || !frame.map(QVideoFrame::ReadOnly)) return {};
  AVPixelFormat format = AV_PIX_FMT_NONE;
  switch (frame.pixelFormat()) {
    case QVideoFrameFormat::Format_YUV420P: format = AV_PIX_FMT_YUV420P; break;
    // Same plane sizes as YUV420P with the two chroma planes in the other order, put right by the
    // swap below.
    case QVideoFrameFormat::Format_YV12: format = AV_PIX_FMT_YUV420P; break;
    case QVideoFrameFormat::Format_YUV422P: format = AV_PIX_FMT_YUV422P; break;
    case QVideoFrameFormat::Format_NV12: format = AV_PIX_FMT_NV12; break;
    case QVideoFrameFormat::Format_NV21: format = AV_PIX_FMT_NV21; break;
    case QVideoFrameFormat::Format_UYVY: format = AV_PIX_FMT_UYVY422; break;
    case QVideoFrameFormat::Format_YUYV: format = AV_PIX_FMT_YUYV422; break;
    case QVideoFrameFormat::Format_BGRA8888:
    case QVideoFrameFormat::Format_BGRX8888: format = AV_PIX_FMT_BGRA; break;
    case QVideoFrameFormat::Format_RGBA8888:
    case QVideoFrameFormat::Format_RGBX8888: format = AV_PIX_FMT_RGBA; break;
    case QVideoFrameFormat::Format_ARGB8888:
    case QVideoFrameFormat::Format_XRGB8888: format = AV_PIX_FMT_ARGB; break;
    // Other formats leave `format` at none, which gives a null image and a black surface.
    default: break;
  }
  const int width = frame.width(), height = frame.height();
  QImage image;
  if (format != AV_PIX_FMT_NONE && width > 0 && height > 0) {
    // Source and target sizes are equal, so only the pixel format changes. The call returns the
    // same context while the parameters stay the same and otherwise frees it and makes a new one,
    // so its result must replace scaler_.
    scaler_ = sws_getCachedContext(scaler_, width, height, format, width, height, AV_PIX_FMT_BGRA, SWS_BILINEAR,
                                   nullptr, nullptr, nullptr);
    if (scaler_) {
      // On a little-endian machine RGB32 lies in memory as B, G, R and a fourth byte, matching the
      // BGRA target. Qt ignores that fourth byte, so source alpha has no effect on the picture.
      image = QImage(width, height, QImage::Format_RGB32);
      const std::uint8_t* planes[4] = {};
      int strides[4] = {};
      for (int i = 0; i < frame.planeCount() && i < 4; ++i) {
        planes[i] = frame.bits(i);
        strides[i] = frame.bytesPerLine(i);
      }
      // YV12 keeps V before U.
      if (frame.pixelFormat() == QVideoFrameFormat::Format_YV12) {
        std::swap(planes[1], planes[2]);
        std::swap(strides[1], strides[2]);
      }
      std::uint8_t* destination[4] = {image.bits()};
      int destinationStrides[4] = {int(image.bytesPerLine())};
      sws_scale(scaler_, planes, strides, 0, height, destination, destinationStrides);
    }
  }
  frame.unmap();
  return image;
}

void TutorialVideoSurface::setFullScreen(bool on) {
  // Also protects normalGeometry_: a second call with true would overwrite it with the full-screen
  // geometry.
  if (on == fullScreen_) return;
  fullScreen_ = on;
  if (on) {
    normalGeometry_ = geometry();
    // Changing the window flags hides a widget, so both branches must show it again explicitly.
    setWindowFlags(Qt::Window);
    showFullScreen();
    setFocus();
  } else {
    setWindowFlags(Qt::Widget);
    setGeometry(normalGeometry_);
    show();
    // Back under the control bar.
    lower();
  }
}

void TutorialVideoSurface::keyPressEvent(QKeyEvent* event) {
  if (fullScreen_ && event->key() == Qt::Key_Escape) {
    setFullScreen(false);
    return;
  }
  QWidget::keyPressEvent(event);
}

void TutorialVideoSurface::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::black);
  // No frame yet, or one that could not be converted: the black fill is all that shows.
  if (image_.isNull()) return;
  // The whole picture, letterboxed inside the view.
  const QSizeF fitted = QSizeF(image_.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(QRectF(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted), image_);
}

// MARK: Control bar

TutorialVideoControlBar::TutorialVideoControlBar(QWidget* parent) : QWidget(parent) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(8, 2, 8, 2);
  layout->setSpacing(8);
  auto makeButton = [this](const char* symbol, const QString& identifier, const QString& label) {
    auto* button = new QToolButton(this);
    button->setAutoRaise(true);
    button->setIcon(QIcon(VelmoraSymbols::pixmap(symbol, 16, Qt::white, devicePixelRatioF())));
    VelmoraAccessibility::set(button, identifier, label);
    return button;
  };
  playPause_ = makeButton("pause.fill", "tutorial-video-play-pause", "Pause");
  position_ = new QSlider(Qt::Horizontal, this);
  VelmoraAccessibility::set(position_, "tutorial-video-position", "Position");
  fullScreen_ = makeButton("arrow.up.left.and.arrow.down.right", "tutorial-video-full-screen", "Full screen");
  layout->addWidget(playPause_);
  // The stretch gives the slider all the width the buttons leave over.
  layout->addWidget(position_, 1);
  layout->addWidget(fullScreen_);
  connect(playPause_, &QToolButton::clicked, this, [this] {
    if (!player_) return;
    if (player_->playbackState() == QMediaPlayer::PlayingState) player_->pause();
    else player_->play();
  });
  // sliderMoved comes only from the user dragging, not from setValue(), so following playback
  // never seeks the player.
  connect(position_, &QSlider::sliderMoved, this, [this](int value) {
    if (player_) player_->setPosition(value);
  });
  connect(fullScreen_, &QToolButton::clicked, this, [this] {
    if (toggleFullScreen) toggleFullScreen();
  });
  // With no player yet, this turns the first button into a disabled Play.
  refresh();
}

void TutorialVideoControlBar::setPlayer(QMediaPlayer* player) {
  // The earlier player may still be alive, as in dismantle(), and would otherwise keep moving the
  // bar. Disconnecting a connection that was never made does nothing.
  for (auto* c : {&stateConnection_, &positionConnection_, &durationConnection_}) QObject::disconnect(*c);
  player_ = player;
  if (player) {
    stateConnection_ = connect(player, &QMediaPlayer::playbackStateChanged, this, [this] { refresh(); });
    positionConnection_ = connect(player, &QMediaPlayer::positionChanged, this, [this](qint64 position) {
      // While the handle is held, playback must not pull it away from the user. Slider values are
      // player milliseconds, so they pass to setPosition() unscaled.
      if (!position_->isSliderDown()) position_->setValue(int(position));
    });
    durationConnection_ = connect(player, &QMediaPlayer::durationChanged, this,
                                  [this](qint64 duration) { position_->setRange(0, int(duration)); });
  }
  refresh();
}

void TutorialVideoControlBar::setStyle(TutorialVideoControlsStyle style, bool showsFullScreenToggleButton) {
  position_->setVisible(style != TutorialVideoControlsStyle::minimal);
  fullScreen_->setVisible(showsFullScreenToggleButton && style != TutorialVideoControlsStyle::minimal);
}

// Icon and accessible name give what a click will do, not the current state: a playing video shows
// Pause.
void TutorialVideoControlBar::refresh() {
  const bool playing = player_ && player_->playbackState() == QMediaPlayer::PlayingState;
  playPause_->setIcon(
      QIcon(VelmoraSymbols::pixmap(playing ? "pause.fill" : "play.fill", 16, Qt::white, devicePixelRatioF())));
  playPause_->setAccessibleName(playing ? "Pause" : "Play");
  playPause_->setEnabled(player_ != nullptr);
}

void TutorialVideoControlBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  // Alpha 150 of 255, about 59 percent black, so the video shows through a bar floating over it.
  painter.setBrush(QColor(0, 0, 0, 150));
  painter.drawRoundedRect(QRectF(rect()), 8, 8);
}

}  // namespace velmora
