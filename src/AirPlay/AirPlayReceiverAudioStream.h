#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "AirPlay/AirPlayAudioPlaybackConfiguration.h"
#include "AirPlay/AirPlayAudioPlaybackSnapshot.h"
#include "AirPlay/AirPlayAudioSinkServer.h"
#include "AirPlay/AirPlayListenerEvent.h"
#include "AirPlay/AirPlaySetupStream.h"
#include "AirPlay/AirPlayStreamKeySource.h"
#include "Platform/Audio/AudioOutput.h"
#include "Platform/Network/NetworkEndpoint.h"
#include "Platform/Queues/DispatchQueue.h"
#include "Platform/Queues/TimeSource.h"
#include "Utilities/PeerLogLimit.h"

namespace velmora {

// The audio stream of a receiver session: the sink server with its data and
// control listeners and playback pipeline, a SETUP that waits for its stream
// key, and the playback snapshots, logged and handed on at a bounded rate.
// Session queue only. Owned through a shared_ptr, so that its sink's events
// hold it weakly; it goes on the session queue.
class AirPlayReceiverAudioStream : public std::enable_shared_from_this<AirPlayReceiverAudioStream> {
 public:
  using Ports = std::pair<std::uint16_t, std::uint16_t>;  // data, control
  using Completion = std::function<void(std::expected<Ports, std::string>)>;

  // The session the stream tells what the user interface shows, on the
  // session queue. It owns the stream and outlives it.
  class Session {
   public:
    virtual ~Session() = default;
    virtual void audioListening(const Ports& ports) = 0;
    // A snapshot worth publishing.
    virtual void audioPlaybackChanged(const AirPlayAudioPlaybackSnapshot& snapshot) = 0;
    virtual void audioSinkStopped() = 0;
    virtual void mediaStatusChanged(const std::string& text) = 0;
    virtual void reportError(const std::string& message, const std::string& trigger) = 0;
  };

  // What the stream works with. `keys` and `session` outlive it.
  struct Parts {
    DispatchQueue& queue;  // the session queue
    AudioOutput::Factory outputFactory;
    Session& session;
    AirPlayStreamKeySource& keys;
    std::shared_ptr<TimeSource> time;  // the media clock of the snapshots
  };
  static std::shared_ptr<AirPlayReceiverAudioStream> create(Parts parts);
  AirPlayReceiverAudioStream(const AirPlayReceiverAudioStream&) = delete;
  AirPlayReceiverAudioStream& operator=(const AirPlayReceiverAudioStream&) = delete;

  // The playback a SETUP stream asks for, once its stream key is there.
  std::optional<AirPlayAudioPlaybackConfiguration> playbackConfiguration(const AirPlaySetupStream& stream,
                                                                         const std::string& trigger);
  // A stream set up without its key, played once the key arrives.
  void holdForKey(const AirPlaySetupStream& stream) { pendingStream_ = stream; }
  void dropPendingStream() { pendingStream_.reset(); }
  bool hasPendingStream() const { return pendingStream_.has_value(); }
  void retryPendingPlayback(const std::string& trigger);

  // Starts the sink, only from hosts like `clientHost` when it is an
  // address, or reuses the one listening; `completion` gets its ports.
  void start(const std::optional<AirPlayAudioPlaybackConfiguration>& configuration,
             const std::optional<NetworkHost>& clientHost, Completion completion);
  void handle(const AirPlayAudioSinkServer::Event& event);
  void handleSnapshot(const AirPlayAudioPlaybackSnapshot& snapshot);
  // The sink and its listeners go, with whatever waited for them.
  void stopSink(const std::string& reason);
  void clearSnapshots();
  // A TEARDOWN of the audio stream: the sink, a stream waiting for its key
  // and the snapshots go. False when there was no stream to stop.
  bool stopStream(const std::string& reason);

  bool hasSink() const { return sink_ != nullptr; }
  std::optional<std::uint16_t> dataPort() const { return dataPort_; }
  std::optional<std::uint16_t> controlPort() const { return controlPort_; }
  // "unknown" without a sink, else "playback" or "no-output".
  std::string mode() const;

 private:
  explicit AirPlayReceiverAudioStream(Parts parts);
  double mediaTimeSeconds() const;

  DispatchQueue& queue_;
  AudioOutput::Factory outputFactory_;
  Session& session_;
  AirPlayStreamKeySource& keys_;
  std::shared_ptr<TimeSource> time_;
  std::shared_ptr<AirPlayAudioSinkServer> sink_;
  std::optional<std::uint16_t> dataPort_;
  std::optional<std::uint16_t> controlPort_;
  AirPlayListenerWaiters<Ports> waiters_;
  std::optional<AirPlaySetupStream> pendingStream_;
  std::optional<AirPlayAudioPlaybackSnapshot> lastSnapshot_;
  double lastSnapshotPublishedAt_ = 0;
  double lastSnapshotLoggedAt_ = 0;
  PeerLogLimit changeLines_;
};

}  // namespace velmora
