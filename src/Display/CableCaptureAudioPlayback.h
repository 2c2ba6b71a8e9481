#pragma once

#include <QObject>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Display/CableCaptureAudioSourceFormat.h"
#include "Display/IOSScreenCaptureHealth.h"
#include "Platform/Audio/AudioOutput.h"
#include "Platform/Capture/CaptureSampleBuffer.h"
#include "Platform/Queues/TimeSource.h"
#include "Utilities/FrameDropDiagnostics.h"

namespace velmora {

class DispatchQueue;
class SerialQueue;

// The cable capture's sound: plays the capture pipeline's buffers with a
// short backlog on its own queue, rebuilds the output when the format
// changes, tries a failed output again, and keeps the counters and
// per-second metrics. Its status is published on the main queue; what was
// queued before the session ended changes nothing.
class CableCaptureAudioPlayback : public std::enable_shared_from_this<CableCaptureAudioPlayback> {
 public:
  using SampleBuffer = std::shared_ptr<CaptureSampleBuffer>;
  // Completes the details of a record with the capture's identity.
  using CompleteDetails = std::function<DiagnosticDetails(DiagnosticDetails)>;

  static constexpr const char* diagnosticSource = "nativeAVCaptureAudio";
  static constexpr double targetBufferedMilliseconds = 20;
  static constexpr double maximumBufferedMilliseconds = 180;
  // A failed output start is tried again after this long, or sooner when
  // the output devices change.
  static constexpr double startRetryIntervalSeconds = 1;

  // What the user reads of the sound (main thread).
  struct Status {
    IOSScreenCaptureAudioState state = IOSScreenCaptureAudioState::off;
    std::string message = "USB Audio Off";
    bool isPlaying = false;
    double sampleRate = 0;
    int channelCount = 0;
    std::int64_t receivedBuffers = 0;
    std::int64_t droppedBuffers = 0;
    double bufferedMilliseconds = 0;
  };

  // `mainQueue` also gives the clock; outputs are made on the playback
  // queue by `outputFactory`.
  CableCaptureAudioPlayback(DispatchQueue& mainQueue, AudioOutput::Factory outputFactory,
                            CompleteDetails completeDetails);
  ~CableCaptureAudioPlayback();
  CableCaptureAudioPlayback(const CableCaptureAudioPlayback&) = delete;
  CableCaptureAudioPlayback& operator=(const CableCaptureAudioPlayback&) = delete;

  // The queue that delivers the buffers and owns the output and counters;
  // shared with the capture session, whose queued work may outlive this
  // playback and still hand buffers over on it.
  DispatchQueue& queue();
  std::shared_ptr<DispatchQueue> sharedQueue() const;

  // Main thread. The owner changes the status directly and calls
  // statusChanged(); the playback's own changes call onChanged after it.
  Status& status() { return status_; }
  const Status& status() const { return status_; }
  void statusChanged();
  std::function<void()> onChanged;
  // A session began or ended; an end drops every publication queued before it.
  void sessionBegan();
  void sessionEnded();
  // Whether the session's audio connection is on, as the drop records say.
  void setConnectionEnabled(bool enabled) { connectionEnabled_ = enabled; }
  // Counters and backlog from nothing; the status goes back to waiting
  // unless `stillCurrent` says the session went meanwhile.
  void reset(const std::string& reason, DiagnosticDetails details, std::function<bool()> stillCurrent);
  // Any thread: the output stops; the status is published unless
  // `publishAsyncState` is false (destruction).
  void stop(const std::string& reason, bool publishAsyncState);
  // Destruction: the output's objects go on the playback queue.
  void release();

  // Playback queue: one buffer for the output.
  void handle(const SampleBuffer& buffer);
  // Playback queue: a buffer of a session that is gone.
  void dropLateBuffer();
  // Any thread: the next buffer may try a failed output start again at once.
  void outputDevicesChanged();

  // Any thread: `details` completed with the identity and the sound's state.
  DiagnosticDetails diagnosticDetails(DiagnosticDetails details) const;
  void record(const std::string& event, const std::string& reason, DiagnosticDetails details,
              const std::string& severity = "info");

  // The samples of `sampleBuffer` as one float array per channel in
  // `playbackFormat`; none unless they are the capture pipeline's
  // interleaved host-order floats in full.
  static std::shared_ptr<AudioPCMBuffer> makePCMBuffer(const CaptureSampleBuffer& sampleBuffer,
                                                       const CableCaptureAudioSourceFormat& sourceFormat,
                                                       const AudioFormat& playbackFormat);

 private:
  struct Pipeline;

  void runOnQueue(const std::function<void()>& work);
  // Main thread: `work` on the playback unless it is gone, a session ended
  // since, (when `onlyWhileCapturing`) no session is on, or `stillCurrent`
  // says no.
  void publish(std::function<void(CableCaptureAudioPlayback&)> work, bool onlyWhileCapturing = true,
               std::function<bool()> stillCurrent = nullptr);
  void stopLocked(const std::string& reason, bool publishAsyncState);
  void rebuildLocked(const AudioFormat& playbackFormat, const CableCaptureAudioSourceFormat& sourceFormat,
                     const std::string& reason);
  void playedBack(std::uint64_t pipelineGeneration, double durationMilliseconds);
  void recordSample(TimePoint receivedAt, const CableCaptureAudioSourceFormat& sourceFormat, std::int64_t frameCount,
                    std::int64_t byteCount, double durationMilliseconds);
  void recordDrop(const std::string& stage, const std::string& reason, DiagnosticDetails details);
  void publishCounters(const std::optional<CableCaptureAudioSourceFormat>& sourceFormat);
  void logWindowIfNeeded(TimePoint now, const std::string& trigger);
  void setFormatDescription(std::string description);

  DispatchQueue& mainQueue_;
  AudioOutput::Factory outputFactory_;
  CompleteDetails completeDetails_;
  std::shared_ptr<SerialQueue> queue_;
  std::shared_ptr<Pipeline> pipeline_;  // playback queue only
  Status status_;

  // Read by the playback queue: whether a session is on, and its connection.
  std::atomic<bool> sessionActive_{false};
  std::atomic<bool> connectionEnabled_{false};
  // Moves at each session end: publications queued before it change nothing.
  std::atomic<std::uint64_t> publicationEpoch_{0};

  // The status last published and the format the output was built for, as
  // the records read them.
  struct Details {
    IOSScreenCaptureAudioState state = IOSScreenCaptureAudioState::off;
    double sampleRate = 0;
    int channelCount = 0;
    std::string formatDescription = "none";
  };
  mutable std::mutex detailsLock_;
  Details details_;
};

}  // namespace velmora
