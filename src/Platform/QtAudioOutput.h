#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "Platform/AudioOutput.h"

class QAudioSink;
class QObject;

namespace velmora {

class ScheduledAudioBufferDevice;

// AudioOutput over Qt Multimedia's QAudioSink on the default output device,
// in pull mode from a ScheduledAudioBufferDevice. A buffer counts as played
// back once the sink's processed time (the time its audio server reports as
// played) passes the buffer's last frame; that is checked each time the sink
// pulls data while such a buffer waits, so no timer of ours wakes the process.
class QtAudioOutput final : public AudioOutput {
 public:
  QtAudioOutput();
  ~QtAudioOutput() override;

  AudioFormat outputFormat() const override;
  std::expected<void, std::string> start(const AudioFormat& playbackFormat) override;
  void scheduleBuffer(std::shared_ptr<const AudioPCMBuffer> buffer, PlayedBack playedBack) override;
  void play() override;
  bool isPlaying() const override;
  void stop() override;
  bool isAvailable() const override { return available_; }
  void setAvailabilityHandler(AvailabilityChanged onChange) override { onAvailability_ = std::move(onChange); }

  // The reopening's back-off: the first wait, doubling up to the last.
  static constexpr int firstReopenDelayMs = 250;
  static constexpr int maximumReopenDelayMs = 4000;

 private:
  std::expected<void, std::string> startSink();
  void sinkStateChanged();
  void lose(const std::string& reason);
  void scheduleReopen();
  void reopen();
  void setAvailable(bool available);
  void reportPlayedBack();
  void postPlayedBackCheck();
  double playedFrames() const;

  std::optional<AudioFormat> format_;
  std::unique_ptr<ScheduledAudioBufferDevice> source_;
  std::unique_ptr<QAudioSink> sink_;
  // Lives on this output's thread; the checks posted from the sink's reads run there.
  std::unique_ptr<QObject> checks_;
  std::atomic<bool> checkPosted_ = false;
  bool playing_ = false;
  bool available_ = true;
  bool formatRefused_ = false;  // the device is there but cannot play this format
  int reopenDelayMs_ = firstReopenDelayMs;
  AvailabilityChanged onAvailability_;
};

}  // namespace velmora
