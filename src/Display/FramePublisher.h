#pragma once

#include <QImage>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "Platform/TimeSource.h"

namespace velmora {

class DispatchQueue;

// The main-thread end of a picture source: a single waiting frame that the
// decoding thread replaces, a refresh timer that publishes it, and a frame
// rate measured over a fixed window. Held in a shared_ptr by its source.
class FramePublisher : public std::enable_shared_from_this<FramePublisher> {
 public:
  // The rate to show after a window in which `published` frames went out.
  using RateRule = std::function<double(double current, int published)>;
  struct Timing {
    Duration refreshInterval;
    Duration rateWindow;
    RateRule nextRate;
  };

  FramePublisher(DispatchQueue& mainQueue, Timing timing);
  ~FramePublisher();
  FramePublisher(const FramePublisher&) = delete;
  FramePublisher& operator=(const FramePublisher&) = delete;

  // Any thread: replaces the waiting frame; a frame not yet shown is dropped.
  void offer(QImage frame);

  // Main thread from here on.
  // Restarts the rate window and starts the refresh timer if it is not running.
  void start();
  void stop();
  const QImage& currentFrame() const { return currentFrame_; }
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
  int frameCount_ = 0;
  WorkItemHandle refreshTimer_, rateTimer_;

  std::mutex pendingMutex_;
  std::optional<QImage> pending_;
};

}  // namespace velmora
