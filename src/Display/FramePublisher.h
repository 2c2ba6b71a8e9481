#pragma once

#include <QImage>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "Platform/Queues/TimeSource.h"

namespace velmora {

class DispatchQueue;

// The main-thread end of a picture source: a single waiting frame that the
// decoding thread replaces, a refresh timer that publishes it, a frame rate
// measured over a fixed window and, when asked for, a staleness watch that
// ends each window. Held in a shared_ptr by its source.
class FramePublisher : public std::enable_shared_from_this<FramePublisher> {
 public:
  // The rate to show after a window in which `published` frames went out.
  using RateRule = std::function<double(double current, int published)>;
  struct Timing {
    Duration refreshInterval;  // zero: no refresh timer, the source calls publish()
    Duration rateWindow;
    RateRule nextRate;
  };

  FramePublisher(DispatchQueue& mainQueue, Timing timing);
  ~FramePublisher();
  FramePublisher(const FramePublisher&) = delete;
  FramePublisher& operator=(const FramePublisher&) = delete;

  // Any thread: replaces the waiting frame; a frame not yet shown is dropped.
  void offer(QImage frame);
  // From here on the rate counts the frames that arrived, as countArrival()
  // reports them from any thread, rather than the frames published.
  void countArrivals();
  void countArrival();

  // Main thread from here on.
  // Restarts the rate window and starts the refresh timer if it is not running.
  void start();
  void stop();
  // Shows `frame` now.
  void publish(QImage frame);
  // A frame arrived at `at`, shown or not: the staleness watch measures from
  // the last one, or from start() while none has arrived.
  void frameArrived(TimePoint at);
  // No frame shown or arrived any more, and nothing waiting.
  void clearFrame();
  // The rate is 0 and the window counts from nothing.
  void resetRate();
  // At the end of each rate window, `onStale` gets the seconds since the
  // last frame once they reach `after`.
  void watchStaleness(Duration after, std::function<void(double ageSeconds)> onStale);
  const QImage& currentFrame() const { return currentFrame_; }
  const std::optional<TimePoint>& lastFrameAt() const { return lastFrameAt_; }
  double currentFPS() const { return currentFPS_; }
  const std::optional<TimePoint>& lastPublishedAt() const { return lastPublishedAt_; }
  std::function<void(const QImage&)> onPublished;
  std::function<void(double)> onFPSChanged;

 private:
  void scheduleRefresh();
  void scheduleRateWindow();
  void publishPendingFrame();

  DispatchQueue& mainQueue_;
  Timing timing_;
  QImage currentFrame_;
  std::optional<TimePoint> lastPublishedAt_;
  double currentFPS_ = 0;
  std::atomic<int> frameCount_{0};
  std::atomic<bool> countsArrivals_{false};
  WorkItemHandle refreshTimer_, rateTimer_;
  std::optional<TimePoint> startedAt_, lastFrameAt_;
  std::optional<Duration> staleAfter_;
  std::function<void(double)> onStale_;
  void checkStaleness();

  std::mutex pendingMutex_;
  std::optional<QImage> pending_;
};

}  // namespace velmora
