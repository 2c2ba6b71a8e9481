#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "Platform/Audio/AudioFormat.h"
#include "Platform/Audio/AudioPCMBuffer.h"

class QObject;

namespace velmora {

// An audio player on the default output device: buffers are scheduled one
// after another and played back to back once play() was called; before
// that, and whenever the queue runs dry, the device plays silence. Create,
// use and destroy it on one thread with an event loop (the owner's queue).
class AudioOutput {
 public:
  using Factory = std::function<std::unique_ptr<AudioOutput>()>;
  using PlayedBack = std::function<void()>;
  using AvailabilityChanged = std::function<void(bool available)>;

  virtual ~AudioOutput() = default;

  // The format the device mixes to.
  virtual AudioFormat outputFormat() const = 0;
  // Opens the device for buffers in `playbackFormat` (deinterleaved Float32)
  // and starts it; the error is a text for the user.
  virtual std::expected<void, std::string> start(const AudioFormat& playbackFormat) = 0;
  // Queues `buffer` behind those already queued. `playedBack` runs on the
  // output's thread once the buffer's last frame has been played out.
  virtual void scheduleBuffer(std::shared_ptr<const AudioPCMBuffer> buffer, PlayedBack playedBack) = 0;
  // Runs, now, the callbacks of the buffers played out by now, which would
  // otherwise wait for the output's own next look at its clock.
  virtual void collectPlayedBack() {}
  // How long a frame handed to the device waits before it is heard: the
  // share of a buffer's wait for its callback that the device, not the
  // queue, causes. 0 when unknown.
  virtual double latencyMilliseconds() const { return 0; }
  virtual void play() = 0;
  virtual bool isPlaying() const = 0;
  // Stops playing and closes the device; queued buffers are discarded
  // without their callbacks.
  virtual void stop() = 0;

  // Whether the sound server is there to play to. A started output that
  // loses it runs the callbacks of every queued buffer, refuses buffers
  // (dropping them without their callback) and opens the device again by
  // itself, less often each time, until the server is back. `onChange` runs
  // on the output's thread at each change.
  virtual bool isAvailable() const { return true; }
  virtual void setAvailabilityHandler(AvailabilityChanged onChange) { (void)onChange; }

  // The real output (a PulseAudio playback stream on the default sink).
  static std::unique_ptr<AudioOutput> makeDefault();
  static Factory defaultFactory();
  // Calls `onChange` on the calling thread's event loop whenever the
  // system's audio output devices change, until the returned object is
  // destroyed (on the same thread).
  static std::unique_ptr<QObject> watchOutputDevices(std::function<void()> onChange);
};

}  // namespace velmora
