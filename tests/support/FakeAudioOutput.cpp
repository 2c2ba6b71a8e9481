/*
 * Plays audio without a device: scheduled buffers wait in a queue, and time passes only when the
 * test calls advance. The queue, flags and counters live in a State shared with the test, so they
 * can be read after the output itself is gone.
 */
#include "support/FakeAudioOutput.h"

#include <algorithm>

namespace velmora::test {

int FakeAudioOutput::State::advance(std::uint64_t frames) {
  int fired = 0;
  // With two buffers of 480 frames, advance(600) finishes the first, fires one callback and leaves
  // the second at 120. Frames beyond the queue's end are dropped.
  while (frames > 0 && running && playing && !queue.empty()) {
    auto& front = queue.front();
    const std::uint32_t left = front.buffer->frameLength() - front.playedFrames;
    const auto take = static_cast<std::uint32_t>(std::min<std::uint64_t>(frames, left));
    front.playedFrames += take;
    frames -= take;
    if (front.playedFrames >= front.buffer->frameLength()) {
      // The entry leaves the queue before its callback runs, since the callback may schedule more
      // or stop the output.
      auto done = std::move(front.playedBack);
      queue.pop_front();
      if (done) done();
      ++fired;
    }
  }
  return fired;
}

void FakeAudioOutput::State::loseServer() {
  // Moved out first, so that callbacks which touch the queue can't disturb this loop.
  auto lost = std::move(queue);
  queue.clear();
  for (auto& entry : lost)
    if (entry.playedBack) entry.playedBack();
  available = false;
  if (onAvailability) onAvailability(false);
}

void FakeAudioOutput::State::serverBack() {
  available = true;
  if (onAvailability) onAvailability(true);
}

FakeAudioOutput::~FakeAudioOutput() {
  if (state_->running) stop();
}

AudioOutput::Factory FakeAudioOutput::factory(const std::shared_ptr<State>& state) {
  return [state] {
    state->outputsMade += 1;
    return std::make_unique<FakeAudioOutput>(state);
  };
}

std::expected<void, std::string> FakeAudioOutput::start(const AudioFormat& playbackFormat) {
  if (state_->startError) return std::unexpected(*state_->startError);
  state_->startedFormat = playbackFormat;
  state_->running = true;
  return {};
}

void FakeAudioOutput::scheduleBuffer(std::shared_ptr<const AudioPCMBuffer> buffer, PlayedBack playedBack) {
  // The buffer is dropped and its callback doesn't run.
  if (!state_->available) return;
  state_->scheduled.push_back(buffer);
  state_->queue.push_back({std::move(buffer), std::move(playedBack), 0});
}

void FakeAudioOutput::play() {
  state_->playCalls += 1;
  state_->playing = true;
}

void FakeAudioOutput::stop() {
  state_->stopCalls += 1;
  state_->running = false;
  state_->playing = false;
  // Unlike loseServer, this discards the waiting buffers without running their callbacks.
  state_->queue.clear();
  state_->onAvailability = nullptr;
}

}  // namespace velmora::test
