/*
 * Turns a queue of PCM buffers into one unbroken stream of interleaved floats, with silence
 * wherever no buffer has data. enqueue() appends, readData() copies frames out and stamps each
 * used-up buffer with the stream position where it ends, and takeFinished() releases the buffers
 * whose end the playback clock has reached. position_ counts the frames handed out, silence
 * included, so it can be compared with that clock. mutex_ guards the queue and the position
 * between the reading and the scheduling side; playedBack callbacks are returned to the caller,
 * not run under the lock.
 */
#include "Platform/Audio/ScheduledAudioBufferDevice.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace velmora {

// At least one channel, so that the frame size readData() divides by is never 0.
ScheduledAudioBufferDevice::ScheduledAudioBufferDevice(std::uint32_t channelCount, QObject* parent)
    : QIODevice(parent), channelCount_(std::max<std::uint32_t>(channelCount, 1)) {}

void ScheduledAudioBufferDevice::enqueue(std::shared_ptr<const AudioPCMBuffer> buffer,
                                         std::function<void()> playedBack) {
  // The pointers stay valid because the entry shares ownership of the buffer.
  std::vector<const float*> channels = buffer ? buffer->floatChannelData() : std::vector<const float*>{};
  std::lock_guard lock(mutex_);
  entries_.push_back(Entry{std::move(buffer), std::move(channels), std::move(playedBack), 0, std::nullopt});
}

void ScheduledAudioBufferDevice::setPlaying(bool playing) {
  std::lock_guard lock(mutex_);
  playing_ = playing;
}

std::uint64_t ScheduledAudioBufferDevice::framesRead() const {
  std::lock_guard lock(mutex_);
  return position_;
}

std::vector<std::function<void()>> ScheduledAudioBufferDevice::takeFinished(std::uint64_t playedFrames) {
  std::vector<std::function<void()>> done;
  std::lock_guard lock(mutex_);
  // Buffers end in queue order, so the first unfinished one stops the search: with ends at 480 and
  // 960, 700 played frames release only the first.
  while (!entries_.empty() && entries_.front().endPosition && *entries_.front().endPosition <= playedFrames) {
    if (entries_.front().playedBack) done.push_back(std::move(entries_.front().playedBack));
    entries_.pop_front();
  }
  return done;
}

std::optional<std::uint64_t> ScheduledAudioBufferDevice::nextEndPosition() const {
  std::lock_guard lock(mutex_);
  if (entries_.empty()) return std::nullopt;
  const Entry& first = entries_.front();
  if (first.endPosition) return first.endPosition;
  // Not read to its end yet: this is where it would end if read from now on, such as 960 + (480 -
  // 100) = 1340.
  const std::uint32_t length = first.buffer ? first.buffer->frameLength() : 0;
  return position_ + (length > first.nextFrame ? length - first.nextFrame : 0);
}

std::vector<std::function<void()>> ScheduledAudioBufferDevice::restartStream() {
  std::vector<std::function<void()>> lost;
  std::lock_guard lock(mutex_);
  // A buffer already begun belongs to the old stream and is given up; untouched ones stay and play
  // from position 0 of the new one.
  while (!entries_.empty() && (entries_.front().endPosition || entries_.front().nextFrame > 0)) {
    if (entries_.front().playedBack) lost.push_back(std::move(entries_.front().playedBack));
    entries_.pop_front();
  }
  position_ = 0;
  return lost;
}

std::vector<std::function<void()>> ScheduledAudioBufferDevice::takeAll() {
  std::vector<std::function<void()>> lost;
  std::lock_guard lock(mutex_);
  for (auto& entry : entries_)
    if (entry.playedBack) lost.push_back(std::move(entry.playedBack));
  entries_.clear();
  position_ = 0;
  return lost;
}

// Unlike takeAll(), this drops the callbacks without handing them back.
void ScheduledAudioBufferDevice::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  position_ = 0;
}

void ScheduledAudioBufferDevice::setOnRead(std::function<void()> onRead) {
  std::lock_guard lock(mutex_);
  onRead_ = std::move(onRead);
}

qint64 ScheduledAudioBufferDevice::bytesAvailable() const {
  // Silence is always available.
  return std::numeric_limits<qint32>::max() + QIODevice::bytesAvailable();
}

qint64 ScheduledAudioBufferDevice::readData(char* data, qint64 maxSize) {
  const std::size_t frameBytes = std::size_t{channelCount_} * sizeof(float);
  if (maxSize <= 0) return 0;
  const std::uint64_t wanted = static_cast<std::uint64_t>(maxSize) / frameBytes;
  if (wanted == 0) return 0;
  // Zeroed first, so frames no buffer fills, and channels a buffer lacks, come out silent.
  std::memset(data, 0, wanted * frameBytes);
  auto* out = reinterpret_cast<float*>(data);

  std::unique_lock lock(mutex_);
  std::uint64_t written = 0;
  if (playing_) {
    for (auto& entry : entries_) {
      if (written == wanted) break;
      if (entry.endPosition) continue;
      const AudioPCMBuffer& buffer = *entry.buffer;
      const std::uint32_t length = buffer.frameLength();
      const std::uint32_t bufferChannels = buffer.format().channelCount;
      const std::uint32_t copied = std::min(channelCount_, bufferChannels);
      // A read may span buffers: 512 wanted frames take 480 from one and 32 from the next.
      const std::uint64_t take = std::min<std::uint64_t>(wanted - written, length - entry.nextFrame);
      const auto& channels = entry.channels;
      float* dst = out + written * channelCount_;
      if (channels.empty()) {
        // No float samples: the frames stay silent but still count.
      } else if (buffer.format().interleaved) {
        const float* src = channels[0] + std::size_t{entry.nextFrame} * bufferChannels;
        for (std::uint64_t i = 0; i < take; ++i, dst += channelCount_, src += bufferChannels)
          for (std::uint32_t c = 0; c < copied; ++c) dst[c] = src[c];
      } else {
        for (std::uint64_t i = 0; i < take; ++i, dst += channelCount_)
          for (std::uint32_t c = 0; c < copied; ++c) dst[c] = channels[c][entry.nextFrame + i];
      }
      entry.nextFrame += static_cast<std::uint32_t>(take);
      written += take;
      // position_ still holds the start of this read: at 1000, a buffer whose last frame is the
      // 480th written ends at 1480.
      if (entry.nextFrame >= length) entry.endPosition = position_ + written;
    }
  }
  // Advances by wanted, not written, because the silence is played out too.
  position_ += wanted;
  const bool handedOutWaits = !entries_.empty() && entries_.front().endPosition;
  // Copied under the lock but called after unlocking, so that the handler runs without mutex_
  // held; reads with no used-up buffer waiting skip it.
  std::function<void()> onRead = handedOutWaits ? onRead_ : nullptr;
  lock.unlock();
  if (onRead) onRead();
  return static_cast<qint64>(wanted * frameBytes);
}

qint64 ScheduledAudioBufferDevice::writeData(const char*, qint64) { return -1; }

}  // namespace velmora
