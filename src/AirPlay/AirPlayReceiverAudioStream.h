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
#include "Utilities/PeerLogLimit.h"

namespace velmora {

// The audio stream of a receiver session: the sink server with its data and
// control listeners and playback pipeline, a SETUP that waits for its stream
// key, and the playback snapshots, logged and handed on at a bounded rate.
// Session queue only.
class AirPlayReceiverAudioStream {
 public:
  using Ports = std::pair<std::uint16_t, std::uint16_t>;  // data, control
  using Completion = std::function<void(std::expected<Ports, std::string>)>;

  // What the stream needs from the receiver and tells it; every one is
  // called on the session queue.
  struct Events {
    // The handler a new sink reports to, which hands each event to handle().
    std::function<AirPlayAudioSinkServer::OnEvent()> sinkEvents;
    std::function<AirPlayStreamKeySource&()> keys;
    std::function<double()> mediaTime;
    std::function<void(const Ports&)> listening;
    // A snapshot worth publishing.
    std::function<void(const AirPlayAudioPlaybackSnapshot&)> playback;
    std::function<void()> sinkStopped;
    std::function<void(const std::string&)> mediaStatus;
    std::function<void(const std::string& message, const std::string& trigger)> error;
  };

  AirPlayReceiverAudioStream(DispatchQueue& queue, AudioOutput::Factory outputFactory, Events events);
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

  bool hasSink() const { return sink_ != nullptr; }
  std::optional<std::uint16_t> dataPort() const { return dataPort_; }
  std::optional<std::uint16_t> controlPort() const { return controlPort_; }
  // "unknown" without a sink, else "playback" or "no-output".
  std::string mode() const;

 private:
  DispatchQueue& queue_;
  AudioOutput::Factory outputFactory_;
  Events events_;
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
