#pragma once

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "Display/FramePublisher.h"
#include "Display/PublishedStreamSource.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Queues/TimeSource.h"

class QObject;

namespace velmora {

class DispatchQueue;
class HttpExchange;
class SerialQueue;

// The classic path's polling video source: one screenshot after another from
// the automation server, decoded off the main thread and published on it at
// up to 30 frames per second.
class ScreenshotStreamManager : public QObject,
                                public PublishedStreamSource<ScreenshotStreamManager>,
                                public std::enable_shared_from_this<ScreenshotStreamManager> {
  Q_OBJECT

 public:
  // A screenshot reply is held to the client's cap.
  static constexpr std::size_t maximumResponseBytes = 16777216;

  // `mainQueue` stands for the main thread; its clock also paces the polling.
  explicit ScreenshotStreamManager(QUrl baseURL, DispatchQueue* mainQueue = nullptr);
  ~ScreenshotStreamManager() override;

  void start(double fps);
  // The rate a start without one uses: the previous start's, or the classic window's.
  static constexpr double defaultFPS = 15;
  void stop();

  const QImage& currentFrame() const { return frames_->currentFrame(); }
  bool isStreaming() const { return isStreaming_; }
  double currentFPS() const { return frames_->currentFPS(); }
  double latencyMs() const { return latencyMs_; }

  // VideoSource: the rest comes from the frame publisher.
  VelmoraVideoSourceKind videoSourceKind() const override { return VelmoraVideoSourceKind::screenshot; }
  void startVideo(const std::string& trigger) override;
  static double clampedFPS(double fps);
  // The wait before the next request: the rest of the interval after a
  // fetch that began `elapsed` ago, or a full interval after a failure.
  static Duration pauseBeforeNext(Duration interval, Duration elapsed, bool failed);
  // Standard Base64 with its padding, nothing else (no line breaks).
  static std::optional<Bytes> decodeBase64(std::string_view text);

 signals:
  void framePublished(const QImage& frame);
  void isStreamingChanged(bool isStreaming);
  void currentFPSChanged(double fps);
  void latencyMsChanged(double latencyMs);

 private:
  friend class PublishedStreamSource<ScreenshotStreamManager>;
  void fetch();
  void scheduleNext(Duration delay);

  QUrl screenshotURL_;
  DispatchQueue& mainQueue_;
  std::unique_ptr<SerialQueue> pollingQueue_;

  std::shared_ptr<FramePublisher> frames_;

  // Main thread.
  bool isStreaming_ = false;
  double requestedFPS_ = defaultFPS;
  double latencyMs_ = 0;

  // Polling queue.
  std::atomic<bool> cancelled_{false};
  Duration interval_{};
  QObject* session_ = nullptr;  // owns the exchanges
  QPointer<HttpExchange> fetchTask_;
  WorkItemHandle nextFetch_;
};

}  // namespace velmora
