/*
 * Polls a server for screenshots and publishes them as video frames. start() puts the first fetch
 * on a serial polling queue, and each finished fetch schedules its successor, so requests follow
 * one another and do not overlap. A reply goes from JSON through Base64 to a PNG image, which is
 * offered to the frame publisher, while the measured latency hops to the main queue. The cancelled
 * flag is checked before each step of the loop, and teardown sets it before waiting for the
 * polling queue.
 */
#include "Display/ScreenshotStreamManager.h"

#include <QByteArray>
#include <QObject>
#include <algorithm>

#include "Display/FramePublisher.h"
#include "Platform/Network/HttpExchange.h"
#include "Platform/Queues/MainQueue.h"
#include "Platform/Queues/SerialQueue.h"
#include "WDA/WDAResponses.h"

namespace velmora {

namespace {

// 33333 microseconds is about 30 frames per second, the same ceiling clampedFPS() puts on polling.
constexpr auto kPublishInterval = std::chrono::microseconds(33333);
constexpr auto kFPSInterval = std::chrono::seconds(1);

}  // namespace

// The trailing slash is stripped so that a base ending in "/" does not give "//screenshot".
// mainQueue_ is declared before the polling queue and the publisher because both are built from
// it.
ScreenshotStreamManager::ScreenshotStreamManager(QUrl baseURL, DispatchQueue* mainQueue)
    : screenshotURL_(baseURL.toString(QUrl::StripTrailingSlash) + "/screenshot"),
      mainQueue_(mainQueue ? *mainQueue : MainQueue::shared()),
      pollingQueue_(std::make_unique<SerialQueue>("screenshot.polling", mainQueue_.timeSourcePtr())),
      frames_(std::make_shared<FramePublisher>(
          mainQueue_, FramePublisher::Timing{kPublishInterval, kFPSInterval,
                                             [](double, int published) { return double(published); }})) {
  frames_->onPublished = [this](const QImage& frame) { emit framePublished(frame); };
  frames_->onFPSChanged = [this](double fps) { emit currentFPSChanged(fps); };
  // Created on the polling queue, where fetch() uses it and teardown deletes it. Waiting here
  // means it exists before any start().
  pollingQueue_->sync([this] { session_ = new QObject(); });
}

ScreenshotStreamManager::~ScreenshotStreamManager() {
  frames_->stop();
  // Set before the wait below, so a fetch or reply already running on the queue stops at its next
  // check instead of scheduling more work.
  cancelled_ = true;
  pollingQueue_->sync([this] {
    // The delayed work item holds a plain `this`, so it must be cancelled before the members go.
    if (nextFetch_) nextFetch_->cancel();
    if (fetchTask_) fetchTask_->abandon();
    delete session_;
    session_ = nullptr;
  });
  pollingQueue_.reset();
}

// Limits the rate to 1 through 30: 0.5 becomes 1 and 60 becomes 30.
double ScreenshotStreamManager::clampedFPS(double fps) {
  if (!(fps >= 1)) return 1;  // NaN too
  return std::min(fps, 30.0);
}

// With an interval of 100 ms, a fetch that took 40 ms leaves a pause of 60 ms, and one that took
// 130 ms leaves none. A failure waits the whole 100 ms however long it took, so a server that
// refuses at once is not asked in a tight loop.
Duration ScreenshotStreamManager::pauseBeforeNext(Duration interval, Duration elapsed, bool failed) {
  if (failed) return interval;
  return std::max(interval - elapsed, Duration::zero());
}

// "TQ==" decodes to one byte. "TQ" fails on its length, and "TQ=a" fails because a letter follows
// the padding.
std::optional<Bytes> ScreenshotStreamManager::decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (c == '=') {
      ++padding;
      continue;
    }
    if (!alphabet || padding > 0) return std::nullopt;  // nothing after the padding
  }
  // Stops texts such as "====", which pass the length and alphabet checks.
  if (padding > 2) return std::nullopt;
  auto decoded = QByteArray::fromBase64Encoding(QByteArray(text.data(), static_cast<qsizetype>(text.size())),
                                                QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::nullopt;
  return Bytes(decoded.decoded.begin(), decoded.decoded.end());
}

void ScreenshotStreamManager::start(double fps) {
  requestedFPS_ = fps;
  double target = clampedFPS(fps);
  isStreaming_ = true;
  emit isStreamingChanged(true);
  frames_->start();
  // A target of 15 gives an interval of about 66.7 ms.
  Duration interval = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(1.0 / target));
  std::weak_ptr<ScreenshotStreamManager> weak = weak_from_this();
  pollingQueue_->async([this, weak, interval] {
    if (!weak.lock() || cancelled_) return;
    interval_ = interval;  // read once for the life of the loop
    fetch();
  });
}

void ScreenshotStreamManager::fetch() {
  // session_ is null once stop() has deleted it, and an exchange needs it as its owner.
  if (cancelled_ || !session_) return;
  TimePoint t0 = pollingQueue_->now();
  HttpExchange::Request request;
  request.url = screenshotURL_;
  request.maximumBodyBytes = maximumResponseBytes;
  request.requireReadableContentLength = true;
  request.idleTimeout = std::chrono::seconds(10);
  request.totalTimeout = std::chrono::seconds(30);
  request.oneConnectionAtATime = true;  // takes turns with the other requests to the phone's server
  std::weak_ptr<ScreenshotStreamManager> weak = weak_from_this();
  fetchTask_ = HttpExchange::start(*session_, *pollingQueue_, std::move(request),
                                   [this, weak, t0](std::expected<HttpExchange::Response, HttpExchange::Error> result) {
                                     auto self = weak.lock();
                                     if (!self || cancelled_) return;
                                     std::optional<Bytes> png;
                                     // A transport error, a status outside 200 to 299, unreadable
                                     // JSON and bad Base64 all leave `png` empty and share the
                                     // failure path below.
                                     if (result && result->status >= 200 && result->status <= 299) {
                                       auto record = decodeJSONBody<WDAScreenshotResponse>(std::string_view(
                                           reinterpret_cast<const char*>(result->body.data()), result->body.size()));
                                       if (record) png = decodeBase64(record->value);
                                     }
                                     if (!png) {
                                       scheduleNext(pauseBeforeNext(interval_, {}, true));
                                       return;
                                     }
                                     // Taken before the PNG is decoded, so the latency covers the
                                     // request, JSON and Base64 but not the image decoding.
                                     TimePoint t1 = pollingQueue_->now();
                                     QImage image = QImage::fromData(png->data(), static_cast<int>(png->size()), "PNG");
                                     if (!image.isNull()) {
                                       frames_->offer(std::move(image));
                                       double latency = std::chrono::duration<double, std::milli>(t1 - t0).count();
                                       // latencyMs_ belongs to the main thread. Streaming is
                                       // checked again there because stop() may have run since
                                       // this was queued.
                                       mainQueue_.async([weak, latency] {
                                         auto s = weak.lock();
                                         if (!s || !s->isStreaming_) return;
                                         s->latencyMs_ = latency;
                                         emit s->latencyMsChanged(latency);
                                       });
                                     }
                                     // Reads the clock again, so image decoding counts towards the
                                     // interval. A PNG that yields no image also comes here and is
                                     // paced like a success.
                                     scheduleNext(pauseBeforeNext(interval_, pollingQueue_->now() - t0, false));
                                   });
}

void ScreenshotStreamManager::scheduleNext(Duration delay) {
  if (cancelled_) return;
  nextFetch_ = pollingQueue_->asyncAfter(delay, [this] { fetch(); });
}

void ScreenshotStreamManager::stop() {
  isStreaming_ = false;
  emit isStreamingChanged(false);
  // Must precede the waits below: whatever the polling queue still runs then sees the flag and
  // schedules nothing after nextFetch_ is cancelled.
  cancelled_ = true;
  pollingQueue_->sync([this] {
    if (nextFetch_) nextFetch_->cancel();
    nextFetch_.reset();
    if (fetchTask_) fetchTask_->abandon();
    fetchTask_.clear();
  });
  frames_->stop();
  pollingQueue_->sync([this] {
    delete session_;
    session_ = nullptr;
  });
}

}  // namespace velmora
