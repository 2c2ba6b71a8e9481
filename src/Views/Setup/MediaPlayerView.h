#pragma once

#include <QPointer>
#include <QWidget>
#include <optional>
#include <string>

class QMediaPlayer;
class QVideoWidget;

namespace velmora {

class TutorialVideoControlBar;

// Hosts a guide-video player: its picture, kept in proportion, above the
// tutorial control bar in its inline style. The player is the caller's; this
// view only shows it and pauses it when it goes.
class MediaPlayerView : public QWidget {
 public:
  // Logs player updates without repeating the same line on every redraw.
  class Coordinator {
   public:
    explicit Coordinator(std::string linkID);
    void logPlayerUpdate(const QMediaPlayer* player, const std::string& reason);

    const std::string& linkID() const { return linkID_; }
    const std::optional<bool>& lastLoggedHasPlayer() const { return lastLoggedHasPlayer_; }
    const std::optional<std::string>& lastLoggedReason() const { return lastLoggedReason_; }

   private:
    std::string linkID_;
    std::optional<bool> lastLoggedHasPlayer_;
    std::optional<std::string> lastLoggedReason_;
  };

  // Made once per hosted view, with its coordinator.
  MediaPlayerView(QMediaPlayer* player, std::string linkID, QWidget* parent = nullptr);
  ~MediaPlayerView() override;

  // After every change of the surrounding view: swaps the player only when
  // it is another object.
  void update(QMediaPlayer* player);
  // The view leaves: pauses whatever player it shows and lets it go.
  void dismantle();

  QMediaPlayer* player() const { return player_; }
  Coordinator& coordinator() { return coordinator_; }
  QVideoWidget* videoWidget() const { return video_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void attach(QMediaPlayer* player);

  Coordinator coordinator_;
  QPointer<QMediaPlayer> player_;
  QVideoWidget* video_ = nullptr;
  TutorialVideoControlBar* controls_ = nullptr;
  bool dismantled_ = false;
};

}  // namespace velmora
