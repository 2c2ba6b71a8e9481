#pragma once

#include <QImage>
#include <QMetaObject>
#include <QPointer>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QAudioOutput;
class QMediaPlayer;
class QSlider;
class QToolButton;
class QVideoFrame;
struct SwsContext;
class QVideoSink;

namespace velmora {

class DispatchQueue;
class TutorialVideoControlBar;
class TutorialVideoSurface;

// How the player's own controls appear: none; a bar under the picture; a bar
// over its lower edge while the pointer is on the video; play and pause only.
enum class TutorialVideoControlsStyle { none, inline_, floating, minimal };
std::string toString(TutorialVideoControlsStyle style);

// A muted video that loops without end, with optional controls. Building the
// widget (or updating it) only schedules the player: creation waits for the
// next turn of the queue, and a request for the file already playing or
// already scheduled costs nothing, so frequent updates keep one player.
class TutorialLoopingVideoPlayer : public QWidget {
  Q_OBJECT

 public:
  struct Configuration {
    QUrl url;
    TutorialVideoControlsStyle controlsStyle = TutorialVideoControlsStyle::none;
    bool showsFullScreenToggleButton = false;
    std::string diagnosticName;
  };

  // Owns the player; one per hosted view. Its scheduled configuration and
  // its loop restart hold it weakly.
  class Coordinator : public QObject {
   public:
    Coordinator(std::string diagnosticName, DispatchQueue& queue);
    ~Coordinator() override;

    void scheduleConfigure(const QUrl& url, TutorialVideoSurface* playerView, const std::string& reason);
    void configure(const QUrl& url, TutorialVideoSurface* playerView, const std::string& reason);
    // Cancels a scheduled configuration and pauses; keeps the player.
    void stop(const std::string& reason);

    QMediaPlayer* player() const { return player_.get(); }
    const std::optional<QUrl>& currentURL() const { return currentURL_; }
    const std::optional<QUrl>& pendingURL() const { return pendingURL_; }
    // Told each time a new player is built.
    std::function<void(QMediaPlayer*)> playerChanged;

   private:
    void restartLoop(const QPointer<QMediaPlayer>& player);

    std::string diagnosticName_;
    DispatchQueue& queue_;
    std::unique_ptr<QAudioOutput> audio_;
    std::unique_ptr<QMediaPlayer> player_;
    std::optional<QUrl> currentURL_;
    std::optional<QUrl> pendingURL_;
    QMetaObject::Connection endObserver_;
  };

  // `queue` defaults to the main queue.
  explicit TutorialLoopingVideoPlayer(Configuration configuration, QWidget* parent = nullptr,
                                      DispatchQueue* queue = nullptr);
  ~TutorialLoopingVideoPlayer() override;

  // Applies the controls again and asks for `configuration.url`.
  void update(const Configuration& configuration);
  // Stops the player and takes it out of the view; also done when the
  // widget leaves its window or is destroyed.
  void dismantle();

  Coordinator& coordinator() { return *coordinator_; }
  TutorialVideoSurface* playerView() const { return surface_; }
  const Configuration& configuration() const { return configuration_; }
  bool controlsVisible() const;

 protected:
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void applyControls();
  void layoutControls();

  Configuration configuration_;
  std::unique_ptr<Coordinator> coordinator_;
  TutorialVideoSurface* surface_ = nullptr;
  TutorialVideoControlBar* controls_ = nullptr;
  bool dismantled_ = false;
  bool pointerInside_ = false;
};

// The picture: each frame of its sink painted whole, letterboxed on black.
// Painted by us rather than by a native video window, so that the corner
// button and the control bar can lie over it. Escape leaves full screen.
class TutorialVideoSurface : public QWidget {
 public:
  explicit TutorialVideoSurface(QWidget* parent);
  ~TutorialVideoSurface() override;
  QVideoSink* videoSink() const { return sink_; }
  void setFullScreen(bool on);
  bool isFullScreen() const { return fullScreen_; }
  const QImage& currentImage() const { return image_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QImage convert(const QVideoFrame& frame);

  QVideoSink* sink_;
  ::SwsContext* scaler_ = nullptr;
  QImage image_;
  bool fullScreen_ = false;
  QRect normalGeometry_;
};

// The player's own bar: play or pause, the position and the full-screen toggle.
class TutorialVideoControlBar : public QWidget {
  Q_OBJECT

 public:
  explicit TutorialVideoControlBar(QWidget* parent);
  void setPlayer(QMediaPlayer* player);
  void setStyle(TutorialVideoControlsStyle style, bool showsFullScreenToggleButton);
  std::function<void()> toggleFullScreen;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void refresh();

  QPointer<QMediaPlayer> player_;
  QMetaObject::Connection stateConnection_, positionConnection_, durationConnection_;
  QToolButton* playPause_ = nullptr;
  QSlider* position_ = nullptr;
  QToolButton* fullScreen_ = nullptr;
};

}  // namespace velmora
