#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Audio/AudioOutput.h"

namespace velmora::test {

// An audio output whose clock the test drives: buffers play out only when
// the test calls advance(), in the order they were scheduled, and only
// while the player plays. The test keeps the State; the code under test
// owns the output.
class FakeAudioOutput final : public AudioOutput {
 public:
  struct State {
    AudioFormat mixerFormat{AudioFormat::CommonFormat::pcmFormatFloat32, 48000, 2, false};
    std::optional<std::string> startError;  // start() fails with this text
    std::optional<AudioFormat> startedFormat;
    bool running = false;
    bool playing = false;
    int playCalls = 0;
    int stopCalls = 0;
    int outputsMade = 0;
    std::vector<std::shared_ptr<const AudioPCMBuffer>> scheduled;  // every buffer ever scheduled

    // Plays `frames` frames of the queue, firing the callbacks of the
    // buffers whose last frame was played; returns how many fired.
    int advance(std::uint64_t frames);
    // The node stops on its own (as after a device change).
    void interrupt() { playing = false; }
    // The sound server goes away: every queued buffer is given up (its
    // callback runs); then it is back and the output reopened.
    void loseServer();
    void serverBack();
    bool available = true;
    double latencyMilliseconds = 0;  // what the output says it holds ahead of the speaker
    AvailabilityChanged onAvailability;
    std::size_t queuedBuffers() const { return queue.size(); }

    struct Queued {
      std::shared_ptr<const AudioPCMBuffer> buffer;
      PlayedBack playedBack;
      std::uint32_t playedFrames = 0;
    };
    std::deque<Queued> queue;
  };

  explicit FakeAudioOutput(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~FakeAudioOutput() override;
  static Factory factory(const std::shared_ptr<State>& state);

  AudioFormat outputFormat() const override { return state_->mixerFormat; }
  std::expected<void, std::string> start(const AudioFormat& playbackFormat) override;
  void scheduleBuffer(std::shared_ptr<const AudioPCMBuffer> buffer, PlayedBack playedBack) override;
  void play() override;
  bool isPlaying() const override { return state_->running && state_->playing; }
  double latencyMilliseconds() const override { return state_->latencyMilliseconds; }
  void stop() override;
  bool isAvailable() const override { return state_->available; }
  void setAvailabilityHandler(AvailabilityChanged onChange) override { state_->onAvailability = std::move(onChange); }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmora::test
