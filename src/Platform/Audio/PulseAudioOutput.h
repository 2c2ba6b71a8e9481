#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "Platform/Audio/AudioOutput.h"

class QObject;

namespace velmora {

class ScheduledAudioBufferDevice;

// AudioOutput over libpulse: a playback stream on the default sink, fed
// from a ScheduledAudioBufferDevice on libpulse's own thread whenever the
// server asks for data. A buffer counts as played back once the stream's
// playback time passes its last frame; that is checked after each write
// while such a buffer waits, so no timer of ours wakes the process. Each
// opening makes a context of its own, so however long the server was away,
// the next opening after its return finds it.
class PulseAudioOutput final : public AudioOutput {
 public:
  PulseAudioOutput();
  ~PulseAudioOutput() override;

  AudioFormat outputFormat() const override;
  std::expected<void, std::string> start(const AudioFormat& playbackFormat) override;
  void scheduleBuffer(std::shared_ptr<const AudioPCMBuffer> buffer, PlayedBack playedBack) override;
  void collectPlayedBack() override { reportPlayedBack(); }
  double latencyMilliseconds() const override { return latencyMs_; }
  void play() override;
  bool isPlaying() const override;
  void stop() override;
  bool isAvailable() const override { return available_; }
  void setAvailabilityHandler(AvailabilityChanged onChange) override { onAvailability_ = std::move(onChange); }

  // Openings since start() that found no server to play to.
  int failedReopenings() const { return failedReopenings_; }

  // The reopening's back-off: the first wait, doubling up to the last.
  static constexpr int firstReopenDelayMs = 250;
  static constexpr int maximumReopenDelayMs = 4000;

 private:
  struct Connection;

  std::expected<void, std::string> open();
  // With `on`'s loop locked: the default sink's format, none if unanswered.
  static AudioFormat askMixFormat(Connection& on);
  // Notes a question that got no answer, and gives that answer: none.
  AudioFormat unansweredMixFormat() const;
  void forgetMixFormat();
  void lose(std::uint64_t generation);
  void scheduleReopen();
  void reopen();
  void setAvailable(bool available);
  void postPlayedBackCheck();
  void reportPlayedBack();

  std::optional<AudioFormat> format_;
  std::unique_ptr<ScheduledAudioBufferDevice> source_;
  std::unique_ptr<Connection> connection_;
  // The answer to outputFormat() until the next opening or loss, and the
  // connection that asked it while no stream was open. A question that got
  // no answer is asked again once the reopening's back-off has passed since.
  mutable std::optional<AudioFormat> mixFormat_;
  mutable std::unique_ptr<Connection> formatProbe_;
  mutable std::optional<std::chrono::steady_clock::time_point> nextMixFormatQuestionAt_;
  mutable int mixFormatQuestionDelayMs_ = firstReopenDelayMs;
  // Lives on this output's thread; losses and checks posted from libpulse's thread run there.
  std::unique_ptr<QObject> checks_;
  std::atomic<bool> checkPosted_ = false;
  std::uint64_t generation_ = 0;  // of connection_, so that a late loss of an old one is ignored
  double latencyMs_ = 0;  // the stream's, as of the last look at its clock
  bool playing_ = false;
  bool available_ = true;
  bool formatRefused_ = false;  // the server is there but cannot play this format
  int reopenDelayMs_ = firstReopenDelayMs;
  std::atomic<int> failedReopenings_ = 0;
  AvailabilityChanged onAvailability_;
};

}  // namespace velmora
