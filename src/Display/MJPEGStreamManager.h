#pragma once

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Display/FramePublisher.h"
#include "Display/PublishedStreamSource.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Queues/TimeSource.h"

class QObject;

namespace velmora {

class DispatchQueue;
class HttpExchange;
class SerialQueue;

// A video source of the classic path: one long GET to the automation
// server's MJPEG endpoint, JPEG images cut out of the byte stream by their
// start and end markers alone, decoded off the main thread, and the newest
// one published once per display refresh.
class MJPEGStreamManager : public QObject,
                           public PublishedStreamSource<MJPEGStreamManager>,
                           public std::enable_shared_from_this<MJPEGStreamManager> {
  Q_OBJECT

 public:
  struct StreamError {
    std::string localizedDescription;
    bool operator==(const StreamError&) const = default;
  };

  // Without a start marker the buffer is dropped beyond this size.
  static constexpr std::size_t markerlessBufferLimit = 2000000;
  // An image still open at this size is dropped; cutting resumes at the next start marker.
  static constexpr std::size_t maximumBufferBytes = 16777216;
  static constexpr auto stallTimeout = std::chrono::seconds(5);

  // `mainQueue` stands for the main thread; its clock also drives the stall
  // deadline unless `stallClock` is given (tests pass their own).
  explicit MJPEGStreamManager(QUrl url, DispatchQueue* mainQueue = nullptr,
                              std::shared_ptr<TimeSource> stallClock = nullptr);
  ~MJPEGStreamManager() override;

  const QUrl& url() const { return streamURL_; }
  void start();
  // Tears everything down; a stopped manager reports nothing more.
  void stop();

  const QImage& currentFrame() const { return frames_->currentFrame(); }
  bool isStreaming() const { return isStreaming_; }
  double currentFPS() const { return frames_->currentFPS(); }

  // VideoSource: the rest comes from the frame publisher.
  VelmoraVideoSourceKind videoSourceKind() const override { return VelmoraVideoSourceKind::mjpeg; }
  void startVideo(const std::string& trigger) override;
  // Main thread: the transfer ended (no error for a clean close).
  std::function<void(std::optional<StreamError>)> onStreamFailed;

  // Cuts every complete image out of `buffer` (oldest first) and applies
  // the buffer's size rules to what is left. `endSearchFrom`, kept between
  // calls, spares rescanning an open image.
  static std::vector<Bytes> extractImages(Bytes& buffer, std::size_t* endSearchFrom = nullptr);

 signals:
  void framePublished(const QImage& frame);
  void isStreamingChanged(bool isStreaming);
  void currentFPSChanged(double fps);

 private:
  friend class PublishedStreamSource<MJPEGStreamManager>;
  void receive(ByteSpan chunk);
  void ended(std::optional<StreamError> error);
  void setStreaming(bool value);

  QUrl streamURL_;
  DispatchQueue& mainQueue_;
  std::unique_ptr<SerialQueue> networkQueue_;
  std::shared_ptr<FramePublisher> frames_;

  // Main thread.
  bool isStreaming_ = false;
  bool stopped_ = false;

  // Network queue.
  QObject* session_ = nullptr;  // owns the exchanges
  QPointer<HttpExchange> dataTask_;
  Bytes buffer_;
  std::size_t endSearchFrom_ = 0;
};

}  // namespace velmora
