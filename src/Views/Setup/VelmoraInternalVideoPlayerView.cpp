/*
 * Turns a video link into a paused player shown by a child MediaPlayerView. The first showing and
 * a changed link both lead to configurePlayer(), which drops the player when the link has no
 * address, keeps it when the same address is loaded, and otherwise builds a new one. The child
 * only borrows the player, so it is handed the new one, or null, before the old one is destroyed.
 */
#include "Views/Setup/VelmoraInternalVideoPlayerView.h"

#include <QAudioOutput>
#include <QMediaPlayer>
#include <QShowEvent>

#include "Utilities/VelmoraLogger.h"
#include "Views/Setup/MediaPlayerView.h"

namespace velmora {

namespace {

const Logger& log() { return VelmoraLogger::video(); }

constexpr double aspectRatio = 16.0 / 9.0;

}  // namespace

// link_ is declared before status_, so the address test reads the stored link and not the
// moved-from parameter. No player is made yet, which is why a link with an address starts as
// loading.
VelmoraInternalVideoPlayerView::VelmoraInternalVideoPlayerView(VelmoraVideoLink link, QWidget* parent)
    : QWidget(parent),
      link_(std::move(link)),
      status_(link_.remoteURL ? VelmoraInternalVideoStatus::loading : VelmoraInternalVideoStatus::placeholder) {
  native_ = new MediaPlayerView(nullptr, link_.id, this);
  refresh();
}

VelmoraInternalVideoPlayerView::~VelmoraInternalVideoPlayerView() {
  // The hosted view lets the player go before the player itself goes.
  delete native_;
  native_ = nullptr;
  player_.reset();
}

QString VelmoraInternalVideoPlayerView::accessibilityLabel() const {
  return QString::fromStdString(link_.title + ": " + statusText(status_));
}

void VelmoraInternalVideoPlayerView::setLink(VelmoraVideoLink link) {
  if (link == link_) return;
  link_ = std::move(link);
  log().info("[InternalVideoPlayer] link changed linkID=%{public}s", link_.id);
  configurePlayer("link-change");
}

void VelmoraInternalVideoPlayerView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A window minimised and restored by the user is not a new appearance.
  if (event->spontaneous()) return;
  log().info("[InternalVideoPlayer] appeared linkID=%{public}s title=%{public}s", link_.id, link_.title);
  configurePlayer("appear");
}

void VelmoraInternalVideoPlayerView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // A hide that comes from the window system, such as minimising, does not pause the player.
  if (event->spontaneous()) return;
  if (player_) {
    log().info("[InternalVideoPlayer] disappear branch=pause linkID=%{public}s", link_.id);
    player_->pause();
  } else {
    log().info("[InternalVideoPlayer] disappear branch=no-player linkID=%{public}s", link_.id);
  }
}

void VelmoraInternalVideoPlayerView::configurePlayer(const std::string& reason) {
  log().info("[InternalVideoPlayer] configure start reason=%{public}s linkID=%{public}s hasRemoteURL=%{bool}d", reason,
             link_.id, link_.remoteURL.has_value());
  if (!link_.remoteURL) {
    log().info("[InternalVideoPlayer] configure branch=placeholder reason=%{public}s linkID=%{public}s", reason,
               link_.id);
    if (player_) player_->pause();
    // The order matters: the child detaches while the player still exists, and the player is
    // destroyed before the audio output it uses.
    native_->update(nullptr);
    player_.reset();
    audio_.reset();
    loadedURL_.reset();
    status_ = VelmoraInternalVideoStatus::placeholder;
    refresh();
    return;
  }
  const QUrl& url = *link_.remoteURL;
  const std::string address = url.toString(QUrl::FullyEncoded).toStdString();
  // An empty loadedURL_ equals no address, so the first call falls through to making a player.
  // When the view is shown again with the same address, the player stays as it was left.
  if (loadedURL_ == url && player_) {
    log().info("[InternalVideoPlayer] configure branch=reuse-player reason=%{public}s linkID=%{public}s url=%{public}s",
               reason, link_.id, address);
    status_ = VelmoraInternalVideoStatus::ready;
    refresh();
    return;
  }
  const std::string scheme = url.scheme().isEmpty() ? "none" : url.scheme().toStdString();
  log().info(
      "[InternalVideoPlayer] configure branch=create-player reason=%{public}s linkID=%{public}s scheme=%{public}s "
      "url=%{public}s",
      reason, link_.id, scheme, address);
  auto audio = std::make_unique<QAudioOutput>();
  auto player = std::make_unique<QMediaPlayer>();
  player->setAudioOutput(audio.get());
  // Stands paused at the beginning until the user presses play.
  player->setSource(url);
  if (player_) player_->pause();
  // attach() still works on the old player, so the switch happens while both exist. The move into
  // player_ then destroys the old player, and only after that is its audio output replaced.
  native_->update(player.get());
  player_ = std::move(player);
  audio_ = std::move(audio);
  loadedURL_ = url;
  // Set as soon as the source is handed over; nothing here waits for the media to load.
  status_ = VelmoraInternalVideoStatus::ready;
  refresh();
}

void VelmoraInternalVideoPlayerView::refresh() {
  setAccessibleName(accessibilityLabel());
  // The child compares pointers, so passing the player it already has leaves its output and
  // controls alone.
  native_->update(player_.get());
}

void VelmoraInternalVideoPlayerView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutNative();
}

void VelmoraInternalVideoPlayerView::layoutNative() {
  // The largest 16:9 box that fits, centred.
  const QSizeF box = QSizeF(aspectRatio, 1).scaled(QSizeF(size()), Qt::KeepAspectRatio);
  native_->setGeometry(QRectF(QPointF((width() - box.width()) / 2, (height() - box.height()) / 2), box).toRect());
}

}  // namespace velmora
