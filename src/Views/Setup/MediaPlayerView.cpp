/*
 * Shows a caller-owned player in a video widget with a control bar beneath it. The constructor and
 * update() both hand over a player through attach(), which switches the video output and the
 * control bar together so that they never show different players. dismantle() pauses and detaches
 * the player; the destructor calls it too, and a flag makes the second call do nothing.
 */
#include "Views/Setup/MediaPlayerView.h"

#include <QMediaPlayer>
#include <QVideoSink>
#include <QVideoWidget>

#include "Utilities/VelmoraLogger.h"
#include "Views/Tutorial/TutorialLoopingVideoPlayer.h"

namespace velmora {

namespace {

constexpr int barHeight = 30;

const Logger& log() { return VelmoraLogger::video(); }

}  // namespace

MediaPlayerView::Coordinator::Coordinator(std::string linkID) : linkID_(std::move(linkID)) {
  log().info("[NativeAVPlayerView] coordinator init linkID=%{public}s", linkID_);
}

// The empty optionals differ from every value, so the first call is always logged. The pointer
// itself is not compared: two replacements in a row, each with a non-null player, give one line.
void MediaPlayerView::Coordinator::logPlayerUpdate(const QMediaPlayer* player, const std::string& reason) {
  const bool hasPlayer = player != nullptr;
  if (lastLoggedHasPlayer_ == hasPlayer && lastLoggedReason_ == reason) return;
  lastLoggedHasPlayer_ = hasPlayer;
  lastLoggedReason_ = reason;
  log().info("[NativeAVPlayerView] player update reason=%{public}s linkID=%{public}s hasPlayer=%{bool}d", reason,
             linkID_, hasPlayer);
}

MediaPlayerView::MediaPlayerView(QMediaPlayer* player, std::string linkID, QWidget* parent)
    : QWidget(parent), coordinator_(std::move(linkID)) {
  video_ = new QVideoWidget(this);
  video_->setAspectRatioMode(Qt::KeepAspectRatio);
  controls_ = new TutorialVideoControlBar(this);
  controls_->setStyle(TutorialVideoControlsStyle::inline_, false);
  attach(player);
  coordinator_.logPlayerUpdate(player, "makeWidget");
}

MediaPlayerView::~MediaPlayerView() { dismantle(); }

void MediaPlayerView::attach(QMediaPlayer* player) {
  // The old player loses its output only while it still draws into this view's sink, so one that
  // has since been given another output keeps it.
  if (player_ && player_->videoSink() == video_->videoSink()) player_->setVideoOutput(nullptr);
  player_ = player;
  if (player) player->setVideoOutput(video_);
  controls_->setPlayer(player);
}

void MediaPlayerView::update(QMediaPlayer* player) {
  std::string reason = "updateWidget-reuse";
  if (player_.data() != player) {
    attach(player);
    reason = "updateWidget-replace";
  }
  coordinator_.logPlayerUpdate(player, reason);
}

void MediaPlayerView::dismantle() {
  if (dismantled_) return;
  dismantled_ = true;
  // The guarded pointer turns null when the owner destroys the player first, and then there is
  // nothing left to pause.
  if (player_) {
    log().info("[NativeAVPlayerView] dismantle branch=pause linkID=%{public}s", coordinator_.linkID());
    player_->pause();
  } else {
    log().info("[NativeAVPlayerView] dismantle branch=no-player linkID=%{public}s", coordinator_.linkID());
  }
  attach(nullptr);
}

void MediaPlayerView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // At a height of 200 the picture gets 170 and the bar starts there; below 30 the picture gets 0
  // and the bar is cut off.
  video_->setGeometry(0, 0, width(), std::max(0, height() - barHeight));
  controls_->setGeometry(0, std::max(0, height() - barHeight), width(), barHeight);
}

}  // namespace velmora
