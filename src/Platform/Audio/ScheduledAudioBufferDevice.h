#pragma once

#include <QIODevice>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/Audio/AudioPCMBuffer.h"

namespace velmora {

// The pull source of an audio sink: hands out the scheduled buffers back to
// back as interleaved Float32, and silence while paused or when nothing is
// queued, so that the sink never runs dry and every frame read has a place
// on the sink's clock. It records where each buffer ends in the stream of
// frames read, which the owner compares with the frames played out.
class ScheduledAudioBufferDevice final : public QIODevice {
 public:
  explicit ScheduledAudioBufferDevice(std::uint32_t channelCount, QObject* parent = nullptr);

  void enqueue(std::shared_ptr<const AudioPCMBuffer> buffer, std::function<void()> playedBack);
  void setPlaying(bool playing);

  // Frames handed out since the stream (re)started, buffers and silence alike.
  std::uint64_t framesRead() const;
  // Buffers whose last frame lies within the first `playedFrames` frames of
  // the stream: their callbacks, in order.
  std::vector<std::function<void()>> takeFinished(std::uint64_t playedFrames);
  // Where the first buffer still waiting for its callback ends in the stream
  // of frames: known once handed out, otherwise where it will end if it is
  // read from now on without a break. None when nothing waits.
  std::optional<std::uint64_t> nextEndPosition() const;
  // The sink restarts its stream from 0: buffers already (partly) handed out
  // are lost with the old stream; their callbacks are returned.
  std::vector<std::function<void()>> restartStream();
  // Forgets every buffer, returning the callbacks of all of them (the sink is gone).
  std::vector<std::function<void()>> takeAll();
  // Forgets every buffer without its callback.
  void clear();
  // Called on the reading thread, outside the device's lock, after each read
  // while a buffer already handed out waits for its callback: the moments at
  // which one can have been played out.
  void setOnRead(std::function<void()> onRead);

  bool isSequential() const override { return true; }
  qint64 bytesAvailable() const override;

 protected:
  qint64 readData(char* data, qint64 maxSize) override;
  qint64 writeData(const char* data, qint64 maxSize) override;

 private:
  struct Entry {
    std::shared_ptr<const AudioPCMBuffer> buffer;
    // Taken once at enqueue: the buffer's storage never moves, and the read
    // callback should not allocate.
    std::vector<const float*> channels;
    std::function<void()> playedBack;
    std::uint32_t nextFrame = 0;
    std::optional<std::uint64_t> endPosition;
  };

  std::uint32_t channelCount_;
  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
  std::uint64_t position_ = 0;
  bool playing_ = false;
  std::function<void()> onRead_;
};

}  // namespace velmora
