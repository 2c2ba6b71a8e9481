/*
 * Receives H.264 over TCP, decodes it and passes the pictures on for display. Socket, parser and
 * decoder work on the network queue: readAvailable() cuts the byte stream into chunks,
 * processNALData() checks each against the budget, parameter sets build the decoder session, and
 * slices go through it into frames_->offer(). The frame publisher then shows the newest picture on
 * the main queue. Ends of the stream go through reportEnded(), which moves to the main queue
 * before touching the published state. The flags stopped_ and readingStopped_ keep late socket
 * events and retries from reviving a stream that has ended.
 */
#include "Display/H264StreamManager.h"

#include <QTcpSocket>
#include <cmath>

#include "Display/FramePublisher.h"
#include "Platform/Queues/MainQueue.h"
#include "Platform/Queues/SerialQueue.h"
#include "Platform/Video/VideoDecoderSession.h"
#include "Platform/Video/VideoFormatDescription.h"
#include "Platform/Video/VideoImageBuffer.h"
#include "Shared/MirrorMediaProtocol.h"

namespace velmora {

namespace {

// About 60 refreshes a second: 1,000,000 / 16,667 is roughly 60.
constexpr auto kDisplayRefresh = std::chrono::microseconds(16667);
constexpr auto kFPSInterval = std::chrono::milliseconds(500);
constexpr auto kReconnectDelay = std::chrono::seconds(1);

// The low five bits of the first byte hold the unit type: 0x67 gives 7, a sequence parameter set,
// and 0x65 gives 5, a key-frame slice. The unit must not be empty, which extractNALUnits() ensures
// by dropping empty ones.
int h264Type(ByteSpan unit) { return unit[0] & 0x1F; }

}  // namespace

// The budget ------------------------------------------------------------------

bool H264StreamRateBudget::startsNewWindow(double now) const {
  // Windows are fixed, not sliding: one opened at 10.0 still covers 10.99, and 11.0 opens the
  // next. A clock that runs backwards also opens a new one, so the counts cannot stay stuck in a
  // window from the future.
  return !windowStartedAt || now < *windowStartedAt || now >= *windowStartedAt + 1.0;
}

bool H264StreamRateBudget::admit(std::int64_t bytes, std::int64_t frames, double now) {
  if (!std::isfinite(now) || bytes < 0 || frames < 0) return false;
  if (startsNewWindow(now)) {
    windowStartedAt = now;
    payloadBytes = frameCount = payloadCount = formatChangeCount = 0;
  }
  // Comparing with the room left avoids adding a huge size to the total and overflowing. With
  // 67,000,000 bytes used, 108,864 more still fit. A refused chunk leaves the counts as they were.
  if (bytes > maximumPayloadBytes - payloadBytes || frames > maximumFrames - frameCount ||
      payloadCount + 1 > maximumPayloads)
    return false;
  payloadBytes += bytes;
  frameCount += frames;
  payloadCount += 1;
  return true;
}

bool H264StreamRateBudget::admitFormatChange(double now) {
  if (!std::isfinite(now)) return false;
  if (startsNewWindow(now)) {
    windowStartedAt = now;
    payloadBytes = frameCount = payloadCount = 0;
    // The change that opens the window counts as its first, so eight pass within one second and
    // the ninth is refused.
    formatChangeCount = 1;
    return true;
  }
  if (formatChangeCount >= maximumFormatChanges) return false;
  ++formatChangeCount;
  return true;
}

// The manager -----------------------------------------------------------------

H264StreamManager::StreamError H264StreamManager::unsafeStreamError() {
  return {"H264StreamResourceError", 0, "The video stream exceeded safe resource limits."};
}

H264StreamManager::H264StreamManager(std::string host, std::uint16_t port, DispatchQueue* mainQueue)
    : host_(std::move(host)),
      port_(port),
      mainQueue_(mainQueue ? *mainQueue : MainQueue::shared()),
      networkQueue_(std::make_unique<SerialQueue>("h264.network")),
      frames_(std::make_shared<FramePublisher>(
          mainQueue_, FramePublisher::Timing{kDisplayRefresh, kFPSInterval, [](double current, int published) {
                                               // The window is half a second, so 30 published
                                               // frames mean 60 per second. This factor must change
                                               // together with kFPSInterval.
                                               return smoothedFPS(current, published * 2.0);
                                             }})) {
  frames_->onPublished = [this](const QImage& frame) { emit framePublished(frame); };
  frames_->onFPSChanged = [this](double fps) { emit currentFPSChanged(fps); };
}

H264StreamManager::~H264StreamManager() {
  // The socket and the decoder session belong to the network queue, so they are destroyed there,
  // and sync() waits for that before the queue itself goes.
  networkQueue_->sync([this] {
    delete connection_;
    connection_ = nullptr;
    destroySession();
  });
  networkQueue_.reset();
}

double H264StreamManager::uptime() const {
  return std::chrono::duration<double>(networkQueue_->now().time_since_epoch()).count();
}

double H264StreamManager::smoothedFPS(double current, double measured) {
  // The first measurement is taken as it is, so the display does not climb slowly from zero. Later
  // ones are blended: a current 60 and a measured 30 give 42 + 9 = 51.
  return current == 0 ? measured : current * 0.7 + measured * 0.3;
}

void H264StreamManager::start() {
  std::weak_ptr<H264StreamManager> weak = weak_from_this();
  networkQueue_->async([weak] {
    auto self = weak.lock();
    if (!self || self->stopped_) return;
    self->terminalFailureReported_ = false;
    self->rateBudget_ = {};
    auto* socket = new QTcpSocket();
    self->connection_ = socket;
    // The socket is also the context object, so Qt runs the handler on the socket's thread and
    // drops the connection when the socket is destroyed.
    QObject::connect(socket, &QTcpSocket::connected, socket, [weak] {
      if (auto s = weak.lock()) s->handleConnected();
    });
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [weak] {
      if (auto s = weak.lock()) s->readAvailable();
    });
    QObject::connect(socket, &QTcpSocket::errorOccurred, socket, [weak](QAbstractSocket::SocketError error) {
      if (auto s = weak.lock()) s->handleSocketError(static_cast<int>(error));
    });
    socket->connectToHost(QString::fromStdString(self->host_), self->port_);
  });
}

void H264StreamManager::handleConnected() {
  // From here on a socket error ends the stream; before the first connection, an unreachable
  // sender is retried instead.
  connectedOnce_ = true;
  std::weak_ptr<H264StreamManager> weak = weak_from_this();
  mainQueue_.async([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->setStreaming(true);
    self->frames_->start();
  });
  // Data may already be waiting by the time this handler runs, so it is read without relying on
  // another readyRead.
  readAvailable();
}

void H264StreamManager::handleSocketError(int code) {
  // An end that was already reported sets readingStopped_ or clears the socket, so later errors
  // from the same stream are not reported again.
  if (!connection_ || readingStopped_ || stopped_) return;
  auto error = static_cast<QAbstractSocket::SocketError>(code);
  if (!connectedOnce_) {
    // A sender that is not there yet: keep waiting, as a connection that
    // cannot be reached does, and try again.
    if (error == QAbstractSocket::ConnectionRefusedError || error == QAbstractSocket::HostNotFoundError ||
        error == QAbstractSocket::NetworkError || error == QAbstractSocket::SocketTimeoutError) {
      std::weak_ptr<H264StreamManager> weak = weak_from_this();
      // The retry reuses the same socket and its handlers. It checks the flags again because
      // stop() may have run during the one-second wait.
      reconnect_ = networkQueue_->asyncAfter(kReconnectDelay, [weak] {
        auto self = weak.lock();
        if (self && !self->stopped_ && self->connection_ && !self->readingStopped_)
          self->connection_->connectToHost(QString::fromStdString(self->host_), self->port_);
      });
      return;
    }
    readingStopped_ = true;
    reportEnded(StreamError{"QAbstractSocket", code, connection_->errorString().toStdString()});
    return;
  }
  if (error == QAbstractSocket::RemoteHostClosedError) {
    readAvailable();  // whole records that came before the end still count
    // Reading the rest may have failed the stream, which has then sent its own report; a clean end
    // must not follow it.
    if (readingStopped_) return;
    readingStopped_ = true;
    reportEnded(std::nullopt);
    return;
  }
  readingStopped_ = true;
  reportEnded(StreamError{"QAbstractSocket", code, connection_->errorString().toStdString()});
}

// An empty error means the sender closed the connection normally. Streaming is set to false before
// the handler is called, so the handler already sees the ended state.
void H264StreamManager::reportEnded(std::optional<StreamError> error) {
  std::weak_ptr<H264StreamManager> weak = weak_from_this();
  mainQueue_.async([weak, error] {
    auto self = weak.lock();
    if (!self) return;
    self->setStreaming(false);
    if (self->onStreamFailed) self->onStreamFailed(error);
  });
}

void H264StreamManager::readAvailable() {
  // Each pass handles one record: a four-byte length, then that many bytes. A length already read
  // stays in pendingChunkLength_ between calls, so a record split over several packets resumes
  // where it stopped.
  while (connection_ && !readingStopped_ && !stopped_) {
    if (!pendingChunkLength_) {
      if (connection_->bytesAvailable() < 4) return;
      std::uint8_t b[4];
      if (connection_->read(reinterpret_cast<char*>(b), 4) != 4) return;
      // The length is big-endian: 00 00 01 2C is 300. Zero and anything above maximumChunkBytes
      // end the stream before memory is reserved for the chunk.
      std::size_t length = std::size_t{b[0]} << 24 | std::size_t{b[1]} << 16 | std::size_t{b[2]} << 8 | b[3];
      if (length == 0 || length > maximumChunkBytes) {
        failUnsafeStream();
        return;
      }
      pendingChunkLength_ = length;
    }
    if (connection_->bytesAvailable() < static_cast<qint64>(*pendingChunkLength_)) return;
    Bytes chunk(*pendingChunkLength_);
    qint64 got = connection_->read(reinterpret_cast<char*>(chunk.data()), static_cast<qint64>(chunk.size()));
    pendingChunkLength_.reset();
    if (got != static_cast<qint64>(chunk.size()) || !processNALData(chunk)) {
      failUnsafeStream();
      return;
    }
  }
}

std::optional<std::vector<ByteSpan>> H264StreamManager::extractNALUnits(ByteSpan chunk) {
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i + 3 < chunk.size();) {
    if (chunk[i] == 0 && chunk[i + 1] == 0 && chunk[i + 2] == 0 && chunk[i + 3] == 1) {
      positions.push_back(i);
      // One code past the limit is enough to know that the chunk is refused, so the scan stops
      // there.
      if (positions.size() > static_cast<std::size_t>(maximumStartCodes)) break;
      i += 4;
    } else {
      ++i;
    }
  }
  if (positions.empty() || positions.size() > static_cast<std::size_t>(maximumStartCodes)) return std::nullopt;
  std::vector<ByteSpan> units;
  for (std::size_t k = 0; k < positions.size(); ++k) {
    // A unit runs from behind its start code to the next code or the end. In 00 00 00 01 67 AA 00
    // 00 00 01 68 the codes sit at 0 and 6, giving the units 67 AA and 68. Bytes before the first
    // code are ignored. The units are views into the chunk and must not outlive it.
    std::size_t begin = positions[k] + 4;
    std::size_t end = k + 1 < positions.size() ? positions[k + 1] : chunk.size();
    if (end > begin) units.push_back(chunk.subspan(begin, end - begin));
  }
  return units;
}

bool H264StreamManager::processNALData(ByteSpan chunk) {
  auto units = extractNALUnits(chunk);
  if (!units || units->empty()) return false;
  // Slices are counted before anything is decoded, so the budget accepts or refuses the chunk as a
  // whole. A picture coded in four slices counts as four frames.
  std::int64_t slices = 0;
  for (ByteSpan u : *units)
    if (h264Type(u) == 1 || h264Type(u) == 5) ++slices;
  if (!rateBudget_.admit(static_cast<std::int64_t>(chunk.size()), slices, uptime())) return false;
  for (ByteSpan unit : *units) {
    int type = h264Type(unit);
    if (type == 1 || type == 5) {
      decodeNALUnit(unit);
    } else if (type == 7 || type == 8) {
      if (unit.size() > maximumParameterSetBytes) return false;
      auto& slot = type == 7 ? spsData_ : ppsData_;
      // Senders often repeat their parameter sets; identical ones leave the decoder running and
      // cost no format change.
      if (!slot || !std::equal(slot->begin(), slot->end(), unit.begin(), unit.end())) {
        slot = Bytes(unit.begin(), unit.end());
        if (!tryCreateFormatDescription()) return false;
      }
    }
  }
  return true;
}

bool H264StreamManager::tryCreateFormatDescription() {
  // Having just one of the two sets is no error: the decoder waits for the other.
  if (!spsData_ || !ppsData_) return true;
  if (lastConfiguredSPS_ == spsData_ && lastConfiguredPPS_ == ppsData_) return true;
  if (!rateBudget_.admitFormatChange(uptime())) return false;
  destroySession();
  formatDescription_.reset();
  // The 4 is the size of the length field that decodeNALUnit() puts before each unit; the two must
  // agree.
  auto description = VideoFormatDescription::createFromH264ParameterSets({*spsData_, *ppsData_}, 4);
  if (description && (*description)->width() >= 1 && (*description)->width() <= maximumDimension &&
      (*description)->height() >= 1 && (*description)->height() <= maximumDimension) {
    formatDescription_ = *description;
    lastConfiguredSPS_ = spsData_;
    lastConfiguredPPS_ = ppsData_;
    // The callback reaches this manager only inside decodeFrame and
    // invalidate, both called on the network queue by the manager itself.
    auto session = VideoDecoderSession::create(
        formatDescription_, [this](const std::shared_ptr<void>&, std::int32_t status, std::uint32_t,
                                   std::shared_ptr<VideoImageBuffer> image, VideoSampleTime) {
          // A picture that fails to decode or convert is skipped, and the stream goes on.
          if (status != 0 || !image) return;
          auto clean = image->cleanRect();
          QImage picture =
              converter_.makeImage(*image, QRect(int(clean.x), int(clean.y), int(clean.width), int(clean.height)));
          if (picture.isNull()) return;
          frames_->offer(std::move(picture));
        });
    if (session) decompressionSession_ = std::move(*session);
  }
  return formatDescription_ && decompressionSession_;
}

void H264StreamManager::decodeNALUnit(ByteSpan unit) {
  // Slices that arrive before both parameter sets are dropped without ending the stream.
  if (!formatDescription_ || !decompressionSession_) return;
  Bytes sample;
  sample.reserve(4 + unit.size());
  // The decoder takes a length in place of the start code: a 300-byte unit becomes 00 00 01 2C and
  // the unit, 304 bytes in all.
  appendUInt32BE(sample, static_cast<std::uint32_t>(unit.size()));
  sample.insert(sample.end(), unit.begin(), unit.end());
  auto buffer = VideoSampleBuffer::createReady(sample, formatDescription_, VideoSampleTime::invalid());
  if (!buffer) return;
  if (decompressionSession_->decodeFrame(**buffer, VideoDecoderSession::decodeFlag1xRealTimePlayback, nullptr,
                                         nullptr) == 0)
    decompressionSession_->waitForAsynchronousFrames();
}

void H264StreamManager::destroySession() {
  if (!decompressionSession_) return;
  // The session's callback uses this manager, so frames still in progress are finished before the
  // session is invalidated and released.
  decompressionSession_->waitForAsynchronousFrames();
  decompressionSession_->invalidate();
  decompressionSession_.reset();
}

void H264StreamManager::failUnsafeStream() {
  if (terminalFailureReported_) return;
  terminalFailureReported_ = true;
  readingStopped_ = true;
  if (connection_) {
    connection_->abort();
    // This can run inside the socket's own readyRead handler, where deleting it at once would
    // destroy an object still in use; deleteLater() waits for the event loop.
    connection_->deleteLater();
    connection_ = nullptr;
  }
  destroySession();
  reportEnded(unsafeStreamError());
}

void H264StreamManager::stop() {
  // Tear-down runs on the network queue in the order the stream needs; the
  // published state follows on the main thread.
  networkQueue_->sync([this] {
    // Set first, so that a queued start() or retry finds it and does nothing.
    stopped_ = true;
    if (reconnect_) reconnect_->cancel();
    if (connection_) {
      connection_->abort();
      delete connection_;
      connection_ = nullptr;
    }
  });
  frames_->stop();
  networkQueue_->sync([this] {
    destroySession();
    lastConfiguredSPS_.reset();
    lastConfiguredPPS_.reset();
  });
  std::weak_ptr<H264StreamManager> weak = weak_from_this();
  mainQueue_.async([weak] {
    if (auto self = weak.lock()) self->setStreaming(false);
  });
}

void H264StreamManager::setStreaming(bool value) {
  if (isStreaming_ == value) return;
  isStreaming_ = value;
  emit isStreamingChanged(value);
}

}  // namespace velmora
