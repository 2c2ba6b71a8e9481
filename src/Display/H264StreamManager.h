#pragma once

#include <QImage>
#include <QObject>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Display/FramePublisher.h"
#include "Display/PublishedStreamSource.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Queues/DispatchQueue.h"
#include "Platform/Video/VideoImageConverter.h"

class QTcpSocket;

namespace velmora {

class SerialQueue;
class VideoDecoderSession;
class VideoFormatDescription;

// What one second of a raw H.264 stream may cost.
struct H264StreamRateBudget {
  static constexpr std::int64_t maximumPayloadBytes = 67108864;
  static constexpr std::int64_t maximumFrames = 120;
  static constexpr std::int64_t maximumPayloads = 240;
  static constexpr std::int64_t maximumFormatChanges = 8;

  std::optional<double> windowStartedAt;  // system uptime in seconds
  std::int64_t payloadBytes = 0;
  std::int64_t frameCount = 0;
  std::int64_t payloadCount = 0;
  std::int64_t formatChangeCount = 0;

  bool admit(std::int64_t payloadBytes, std::int64_t frames, double now);
  bool admitFormatChange(double now);

 private:
  bool startsNewWindow(double now) const;
};

// The classic window's video source: reads a raw H.264 stream of
// length-prefixed Annex B chunks from a TCP sender, decodes it and publishes
// the newest picture once per display refresh. A stream that breaks a rule
// ends for good with one report.
class H264StreamManager : public QObject,
                          public PublishedStreamSource<H264StreamManager>,
                          public std::enable_shared_from_this<H264StreamManager> {
  Q_OBJECT

 public:
  struct StreamError {
    std::string domain;
    int code = 0;
    std::string localizedDescription;
    bool operator==(const StreamError&) const = default;
  };
  // H264StreamResourceError.unsafeStream
  static StreamError unsafeStreamError();

  static constexpr std::size_t maximumChunkBytes = 8388608;
  static constexpr std::size_t maximumParameterSetBytes = 65536;
  static constexpr int maximumStartCodes = 64;
  static constexpr int maximumDimension = 4096;

  // `mainQueue` stands for the main thread (tests pass their own).
  H264StreamManager(std::string host, std::uint16_t port, DispatchQueue* mainQueue = nullptr);
  ~H264StreamManager() override;

  void start();
  void stop();

  const QImage& currentFrame() const { return frames_->currentFrame(); }
  bool isStreaming() const { return isStreaming_; }
  double currentFPS() const { return frames_->currentFPS(); }

  // VideoSource: the rest comes from the frame publisher.
  VelmoraVideoSourceKind videoSourceKind() const override { return VelmoraVideoSourceKind::h264; }
  void startVideo(const std::string& trigger) override;
  // Always called on the main thread.
  std::function<void(std::optional<StreamError>)> onStreamFailed;

  // Splits a chunk at 4-byte start codes only; none for no code or more than 64.
  static std::optional<std::vector<ByteSpan>> extractNALUnits(ByteSpan chunk);
  static double smoothedFPS(double current, double measured);

 signals:
  void framePublished(const QImage& frame);
  void isStreamingChanged(bool isStreaming);
  void currentFPSChanged(double fps);

 private:
  friend class PublishedStreamSource<H264StreamManager>;
  void handleConnected();
  void handleSocketError(int error);
  void readAvailable();
  bool processNALData(ByteSpan chunk);
  bool tryCreateFormatDescription();
  void decodeNALUnit(ByteSpan unit);
  void failUnsafeStream();
  void reportEnded(std::optional<StreamError> error);
  void destroySession();
  void setStreaming(bool value);
  double uptime() const;

  std::string host_;
  std::uint16_t port_;
  DispatchQueue& mainQueue_;
  std::unique_ptr<SerialQueue> networkQueue_;

  std::shared_ptr<FramePublisher> frames_;

  // Main thread.
  bool isStreaming_ = false;

  // Network queue.
  QTcpSocket* connection_ = nullptr;
  bool connectedOnce_ = false;
  bool readingStopped_ = false;
  std::optional<std::size_t> pendingChunkLength_;
  std::unique_ptr<VideoDecoderSession> decompressionSession_;
  std::shared_ptr<const VideoFormatDescription> formatDescription_;
  H264StreamRateBudget rateBudget_;
  std::optional<Bytes> lastConfiguredSPS_, lastConfiguredPPS_;
  std::optional<Bytes> spsData_, ppsData_;
  bool terminalFailureReported_ = false;
  bool stopped_ = false;
  VideoImageConverter converter_;
  WorkItemHandle reconnect_;
};

}  // namespace velmora
