/*
 * Runs on two queues. start opens one HTTP exchange on the network queue, where receive appends
 * each chunk to buffer_, extractImages cuts out finished images and the newest one that decodes
 * goes to frames_. Streaming state, stopped_ and the failure handler belong to the main queue, so
 * ended hops there before touching them. stop and the destructor wait on the network queue while
 * the session is deleted.
 */
#include "Display/MJPEGStreamManager.h"

#include <QGuiApplication>
#include <QObject>
#include <QScreen>
#include <algorithm>

#include "Display/FramePublisher.h"
#include "Display/H264StreamManager.h"
#include "Platform/Network/HttpExchange.h"
#include "Platform/Queues/MainQueue.h"
#include "Platform/Queues/SerialQueue.h"

namespace velmora {

namespace {

constexpr std::uint8_t kStart[] = {0xFF, 0xD8};
constexpr std::uint8_t kEnd[] = {0xFF, 0xD9};
constexpr std::size_t kNotFound = SIZE_MAX;
constexpr auto kFPSInterval = std::chrono::milliseconds(500);

// Returns an index counted from the front of the buffer, not from `from`. A marker with only its
// first byte received is not found until the second arrives.
std::size_t find(const Bytes& buffer, std::size_t from, const std::uint8_t (&marker)[2]) {
  if (from >= buffer.size()) return kNotFound;
  auto it = std::search(buffer.begin() + static_cast<std::ptrdiff_t>(from), buffer.end(), marker, marker + 2);
  return it == buffer.end() ? kNotFound : static_cast<std::size_t>(it - buffer.begin());
}

// Falls back to 60 Hz without a GUI application, a screen or a plausible rate; requiring at least
// 1 also keeps the division away from zero.
Duration displayRefreshInterval() {
  double rate = 60;
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
    if (QScreen* screen = QGuiApplication::primaryScreen(); screen && screen->refreshRate() >= 1)
      rate = screen->refreshRate();
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(1.0 / rate));
}

}  // namespace

// networkQueue_ and frames_ both read mainQueue_ while being built, so it must stay declared
// before them.
MJPEGStreamManager::MJPEGStreamManager(QUrl url, DispatchQueue* mainQueue, std::shared_ptr<TimeSource> stallClock)
    : streamURL_(std::move(url)),
      mainQueue_(mainQueue ? *mainQueue : MainQueue::shared()),
      networkQueue_(std::make_unique<SerialQueue>("mjpeg.network",
                                                  stallClock ? std::move(stallClock) : mainQueue_.timeSourcePtr())),
      frames_(std::make_shared<FramePublisher>(
          mainQueue_, FramePublisher::Timing{displayRefreshInterval(), kFPSInterval, [](double current, int published) {
                                               // The count covers half a second, so doubling gives
                                               // a rate: 15 published frames mean 30 per second.
                                               return H264StreamManager::smoothedFPS(current, published * 2.0);
                                             }})) {
  frames_->onPublished = [this](const QImage& frame) { emit framePublished(frame); };
  frames_->onFPSChanged = [this](double fps) { emit currentFPSChanged(fps); };
}

MJPEGStreamManager::~MJPEGStreamManager() {
  frames_->stop();
  // The session is deleted on the queue that created it, and waiting here keeps the members alive
  // until that is done.
  networkQueue_->sync([this] {
    delete session_;
    session_ = nullptr;
  });
  networkQueue_.reset();
}

// With a start marker at 2 and an end marker at 6, bytes 2 to 7 become an image and consumed
// becomes 8. Bytes after the last complete image stay for the next call.
std::vector<Bytes> MJPEGStreamManager::extractImages(Bytes& buffer, std::size_t* endSearchFrom) {
  std::vector<Bytes> images;
  std::size_t consumed = 0;
  for (;;) {
    std::size_t start = find(buffer, consumed, kStart);
    if (start == kNotFound) break;
    // An open image is not searched again from its start on every chunk.
    std::size_t from = start;
    // The saved offset counts from the buffer's front, so it fits only the first image of a call.
    if (consumed == 0 && endSearchFrom && *endSearchFrom > start) from = *endSearchFrom;
    std::size_t end = find(buffer, from, kEnd);
    if (end == kNotFound) {
      // Stored relative to the buffer after the erase below: with 1000 bytes and 400 consumed it
      // is 599, the last of the 600 bytes kept.
      if (endSearchFrom) *endSearchFrom = buffer.size() - 1 - consumed;  // a marker may straddle chunks
      break;
    }
    images.emplace_back(buffer.begin() + static_cast<std::ptrdiff_t>(start),
                        buffer.begin() + static_cast<std::ptrdiff_t>(end + 2));
    consumed = end + 2;
    if (endSearchFrom) *endSearchFrom = 0;
  }
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(consumed));
  if (buffer.size() > markerlessBufferLimit) {
    std::size_t start = find(buffer, 0, kStart);
    if (start == kNotFound) {
      buffer.clear();
    } else if (start > 0) {
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(start));
      // Trimming the front shifts every index, so the saved offset no longer applies.
      if (endSearchFrom) *endSearchFrom = 0;
    }
  }
  if (buffer.size() > maximumBufferBytes) buffer.clear();
  if (buffer.empty() && endSearchFrom) *endSearchFrom = 0;
  return images;
}

void MJPEGStreamManager::start() {
  std::weak_ptr<MJPEGStreamManager> weak = weak_from_this();
  networkQueue_->async([this, weak] {
    // A session that already exists makes a repeated start do nothing here.
    if (session_ || !weak.lock()) return;
    session_ = new QObject();
    HttpExchange::Request request;
    request.url = streamURL_;
    request.idleTimeout = stallTimeout;
    request.onData = [this](ByteSpan chunk) { receive(chunk); };
    dataTask_ = HttpExchange::start(*session_, *networkQueue_, std::move(request),
                                    [weak](std::expected<HttpExchange::Response, HttpExchange::Error> result) {
                                      auto self = weak.lock();
                                      if (!self) return;
                                      std::optional<StreamError> error;
                                      if (!result) error = StreamError{result.error().description};
                                      self->ended(std::move(error));
                                    });
  });
  mainQueue_.async([weak] {
    auto self = weak.lock();
    if (!self || self->stopped_) return;
    self->setStreaming(true);
    self->frames_->start();
  });
}

void MJPEGStreamManager::receive(ByteSpan chunk) {
  buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
  auto images = extractImages(buffer_, &endSearchFrom_);
  // Only the newest decodable image of this pass would be shown.
  for (auto it = images.rbegin(); it != images.rend(); ++it) {
    QImage image = QImage::fromData(it->data(), static_cast<int>(it->size()));
    if (image.isNull()) continue;
    frames_->offer(std::move(image));
    break;
  }
}

void MJPEGStreamManager::ended(std::optional<StreamError> error) {
  std::weak_ptr<MJPEGStreamManager> weak = weak_from_this();
  mainQueue_.async([weak, error = std::move(error)] {
    auto self = weak.lock();
    if (!self || self->stopped_) return;
    // The state changes first, so the handler already sees isStreaming as false.
    self->setStreaming(false);
    if (self->onStreamFailed) self->onStreamFailed(error);
  });
}

void MJPEGStreamManager::stop() {
  // A deliberate stop is not a lost stream: the owner's handler goes first.
  onStreamFailed = nullptr;
  // Set before the network queue is drained, so an ending already posted to the main queue returns
  // without reporting.
  stopped_ = true;
  networkQueue_->sync([this] {
    if (dataTask_) dataTask_->abandon();
    dataTask_.clear();
    delete session_;
    session_ = nullptr;
  });
  frames_->stop();
  setStreaming(false);
}

void MJPEGStreamManager::setStreaming(bool value) {
  // Signals only real changes, so stopping after the transfer ended emits nothing again.
  if (isStreaming_ == value) return;
  isStreaming_ = value;
  emit isStreamingChanged(value);
}

}  // namespace velmora
