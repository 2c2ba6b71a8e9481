#pragma once

#include <QPointer>
#include <QWidget>
#include <memory>

#include "Platform/Queues/NotificationCenter.h"
#include "Platform/Queues/TimeSource.h"
#include "WDA/ClassicAutoUnlock.h"

class QLabel;

namespace velmora {

class AccessibilityDisplay;
class AppState;
class ClassicStreams;
class FrameView;
class InputOverlayView;
class LiveStatusBarView;

struct MirrorViewOptions {
  std::shared_ptr<TimeSource> time{};               // the poll pause and the gesture clock; none: the system's
  std::optional<AutoUnlockEnvironment> autoUnlock{};  // none: the application's
  NotificationCenter* center = nullptr;             // none: the default centre
  std::optional<double> scrollSensitivity{};        // none: the stored preference
};

// The classic window's content while a phone is connected: the picture of
// the live classic source (or, in Lite mode, the accessibility schematic,
// polled every half second), the input overlay over it while a client
// exists, and the status bar along the bottom. Saves the current frame on
// "saveScreenshot"; stops every classic source when it goes away.
class MirrorView : public QWidget {
  Q_OBJECT

 public:
  enum class Picture { accessibility, loadingAccessibility, iosScreenCapture, h264, mjpeg, screenshot, loading };

  using Options = MirrorViewOptions;

  // `deviceManager`'s changes redraw the view; nothing of it is read.
  MirrorView(AppState& appState, QObject* deviceManager = nullptr, Options options = {}, QWidget* parent = nullptr);
  ~MirrorView() override;

  static Picture choosePicture(const AppState& appState);
  Picture picture() const { return picture_; }
  bool isPolling() const { return pollGeneration_ != 0 && pollRunning_; }
  InputOverlayView* overlay() const { return overlay_; }
  LiveStatusBarView* statusBar() const { return statusBar_; }

  // Saves the current frame (see "saveScreenshot"); the file, if one was written.
  std::optional<std::string> saveCurrentFrame();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void refresh();
  void rebuildPicture();
  void layoutChildren();
  void startAccessibilityPolling();
  void stopAccessibilityPolling();
  void poll(std::uint64_t generation, std::shared_ptr<class AccessibilityTreeParser> parser);
  void watchManagers();
  double scaleForAccessibility() const;

  AppState& appState_;
  ClassicStreams& streams_;
  Options options_;
  std::shared_ptr<TimeSource> time_;
  double scrollSensitivity_;
  Picture picture_ = Picture::loading;
  const void* pictureSource_ = nullptr;
  QPointer<QWidget> pictureWidget_;
  AccessibilityDisplay* accessibility_ = nullptr;
  InputOverlayView* overlay_ = nullptr;
  LiveStatusBarView* statusBar_ = nullptr;
  bool lite_ = false;
  bool shown_ = false;
  std::uint64_t pollGeneration_ = 0;
  bool pollRunning_ = false;
  ObserverToken saveObserver_;
  std::vector<QMetaObject::Connection> managerConnections_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora
