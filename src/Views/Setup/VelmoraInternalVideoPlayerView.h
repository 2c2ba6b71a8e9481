#pragma once

#include <QUrl>
#include <QWidget>
#include <memory>
#include <optional>

#include "Onboarding/VelmoraInternalVideoStatus.h"
#include "Onboarding/VelmoraVideoLink.h"

class QAudioOutput;
class QMediaPlayer;

namespace velmora {

class MediaPlayerView;

// The guide video of one link, streamed from its address into a player
// made when the view comes on screen and reused while the address stays the
// same. Leaving the screen pauses it; nothing here ever starts playback:
// the user does, with the player's own controls.
class VelmoraInternalVideoPlayerView : public QWidget {
 public:
  explicit VelmoraInternalVideoPlayerView(VelmoraVideoLink link, QWidget* parent = nullptr);
  ~VelmoraInternalVideoPlayerView() override;

  // A new link for the same view: its player is reused, replaced or dropped.
  void setLink(VelmoraVideoLink link);

  const VelmoraVideoLink& link() const { return link_; }
  QMediaPlayer* player() const { return player_.get(); }
  const std::optional<QUrl>& loadedURL() const { return loadedURL_; }
  VelmoraInternalVideoStatus status() const { return status_; }
  // The title, ": " and the status text.
  QString accessibilityLabel() const;
  MediaPlayerView* nativeView() const { return native_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void configurePlayer(const std::string& reason);
  void refresh();
  void layoutNative();

  VelmoraVideoLink link_;
  // The player goes before the audio output it plays into.
  std::unique_ptr<QAudioOutput> audio_;
  std::unique_ptr<QMediaPlayer> player_;
  std::optional<QUrl> loadedURL_;
  VelmoraInternalVideoStatus status_;
  MediaPlayerView* native_ = nullptr;
};

}  // namespace velmora
