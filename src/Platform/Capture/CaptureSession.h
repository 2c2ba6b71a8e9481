#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Capture/CaptureDevice.h"
#include "Platform/Capture/CaptureSampleBuffer.h"

namespace velmora {

class DispatchQueue;
class NotificationCenter;

// One capture pipeline:
//   SOURCE ! videoconvert ! video/x-raw,format=BGRA ! appsink drop=true max-buffers=1
// (a capsfilter bounding the picture's sides before the converter), plus,
// when the device has one, its audio source ! capsfilter (at most 8
// channels) ! audioconvert !
// audio/x-raw,format=F32 (host order),layout=interleaved ! valve ! appsink,
// the valve being the audio connection (closed until enabled). Buffers are
// handed to each output's queue, at most one waiting video buffer at a
// time: a newer buffer replaces a waiting one and counts as dropped.
// A bus error is posted as CaptureNotification::sessionRuntimeError on the
// main queue; an end of stream is not an error.
class CaptureSession {
 public:
  using SampleHandler = std::function<void(const std::shared_ptr<CaptureSampleBuffer>&)>;
  using DropHandler = std::function<void(std::int64_t count)>;

  CaptureSession(NotificationCenter& center, DispatchQueue& mainQueue);
  ~CaptureSession();
  CaptureSession(const CaptureSession&) = delete;
  CaptureSession& operator=(const CaptureSession&) = delete;

  // The device's sources: the error is GStreamer's text when a source cannot
  // be made; false when the session already has an input.
  std::expected<bool, std::string> addInput(const CaptureDevice& device);
  // Video, then audio when the input has an audio source.
  std::vector<CaptureMediaType> inputPortMediaTypes() const;

  // False without an input, when the elements cannot be made, or when the
  // device offers no picture within Velmora's bounds (refusal() says so).
  bool addVideoOutput(DispatchQueue& queue, SampleHandler onSample, DropHandler onDrop);
  // The sentence for the user when an output was refused for what the device offers.
  const std::string& refusal() const;
  bool hasVideoConnection() const;
  bool addAudioOutput(DispatchQueue& queue, SampleHandler onSample);
  bool hasAudioConnection() const;
  void setAudioConnectionEnabled(bool enabled);
  bool isAudioConnectionEnabled() const;
  // No further buffers reach the handlers.
  void clearVideoHandlers();
  void clearAudioHandler();

  // Blocking; PLAYING reached within a few seconds counts as running.
  void startRunning();
  bool isRunning() const;
  void stopRunning();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velmora
