// The mirror stream's wiring into the session manager: its SETUP reply,
// the values it publishes and the packets the main thread counts.
#include <utility>

#include "AirPlay/AirPlayLog.h"
#include "AirPlay/AirPlayMirrorDataServer.h"
#include "AirPlay/AirPlayScreenStreamManager.h"
#include "AirPlay/AirPlayStreamKeySource.h"
#include "Platform/Queues/SerialQueue.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

// Answers the SETUP of a type 110 stream and passes the video stream's reports on to the state
// shown on the main thread. The setup path gives the connection ID to the key source, stops if no
// video key can be had, and otherwise starts the video server and completes with its port. Most
// reports copy their values into a main-thread task that assigns them to state_.
// mirrorPacketsArrived posts no such task: it updates its counter and the health record at once,
// so it belongs on the main thread.
void AirPlayScreenStreamManager::prepareMirrorSetupResponse(const AirPlaySetupStream& stream,
                                                            const AirPlaySetupBody& setup,
                                                            StreamCompletion completion) {
  // The ID on the stream entry wins over the one at the top of the body. With neither, an empty
  // optional travels on and the key check below decides.
  std::optional<std::string> connectionID =
      stream.streamConnectionID ? stream.streamConnectionID : setup.streamConnectionID;
  const char* source = stream.streamConnectionID ? "stream" : setup.streamConnectionID ? "setup" : "missing";
  airPlayLog().info("[AirPlaySetup] branch=MIRROR_STREAM_CONNECTION source=%{public}s streamConnectionIDBytes=%ld",
                    source, connectionID ? connectionID->size() : 0);
  // The ID and the secret must be in place before videoKeyUnavailableReason is asked, or it would
  // judge the key source without them.
  streamKeySource_->receiveStreamConnectionID(connectionID, verifiedSharedSecret());
  // Placed ahead of the video key check, so waiting audio gets its retry even when the mirror
  // stream is then refused.
  audio_->retryPendingPlayback("SETUP stream connection");
  const std::string trigger = "SETUP stream type " + std::to_string(110);
  // A returned reason means there is no key. The 501 goes out before any server is started or the
  // health is set to settingUp.
  if (auto reason = streamKeySource_->videoKeyUnavailableReason(trigger)) {
    airPlayLog().error("[AirPlaySetup] branch=MIRROR_STREAM_KEY_UNAVAILABLE reason=%{public}s", *reason);
    publishError(*reason, trigger);
    completion(std::unexpected(SetupStreamFailure{
        {501, "Not Implemented", {{"Content-Type", "text/plain; charset=utf-8"}}, bytesFromString(*reason)}, *reason}));
    return;
  }
  publishHealth(AirPlayStreamHealth::settingUp(), trigger);
  activeMediaClientHost_ = controlClientHost_;
  std::weak_ptr<AirPlayScreenStreamManager> weak = weak_from_this();
  // The callback holds a weak pointer, so a pending listener start does not keep the manager
  // alive.
  video_->startServer(controlClientHost_, [weak, completion](std::expected<std::uint16_t, std::string> result) {
    auto self = weak.lock();
    if (!self) return;
    if (!result) {
      self->publishError(result.error(), "mirror data listener failed");
      completion(std::unexpected(SetupStreamFailure{{400,
                                                     "Bad Request",
                                                     {{"Content-Type", "text/plain; charset=utf-8"}},
                                                     bytesFromString("Mirror data listener failed: " + result.error())},
                                                    result.error()}));
      return;
    }
    airPlayLog().info("[AirPlaySetup] branch=MIRROR_STREAM_READY dataPort=%hu", *result);
    // The port is widened to int for the plist. setupStreamsResponse later reads "type" back from
    // this dictionary for its log line.
    completion(PlistValue::Dictionary{{"dataPort", static_cast<int>(*result)}, {"type", 110}});
  });
}

// ---- What the video stream tells the session (session queue)

AirPlayReceiverDisplayConfiguration AirPlayScreenStreamManager::offeredDisplay() const {
  return currentAdvertisedDisplayConfiguration();
}

void AirPlayScreenStreamManager::mirrorListening(std::uint16_t port) {
  onMain([port](Self& self) { self.assign(self.state_.mirrorDataPort, std::optional<std::uint16_t>(port)); });
}

void AirPlayScreenStreamManager::mirrorClientChanged(const std::string& description) {
  // The text is captured by value because the caller's reference may be gone when the main thread
  // runs the task.
  onMain([description](Self& self) {
    self.assign(self.state_.currentClientDescription, std::optional<std::string>(description));
  });
}

void AirPlayScreenStreamManager::videoConfigured(const AirPlayReceiverVideoStream::Configured& configured) {
  onMain([configured](Self& self) {
    self.assign(self.state_.activeAirPlayVideoCodec, configured.codec);
    self.assign(self.state_.h264DecoderStatus, configured.decoderStatus);
    // A rejected configuration still publishes its codec, decoder status and size; the message is
    // what tells the two cases apart.
    self.assign(self.state_.statusMessage,
                std::string(configured.accepted ? "Wireless video ready" : "Wireless video configuration rejected"));
    self.assign(self.state_.lastFrameSize, configured.sourceSize);
  });
}

void AirPlayScreenStreamManager::videoDecoderStatusChanged(const std::string& status) {
  onMain([status](Self& self) { self.assign(self.state_.h264DecoderStatus, status); });
}

void AirPlayScreenStreamManager::videoDecryptionFailed(const std::string& reason) {
  onMain([reason](Self& self) {
    self.assign(self.state_.lastError, std::optional<std::string>(reason));
    self.assign(self.state_.h264DecoderStatus, "waiting for AirPlay decryption");
  });
}

void AirPlayScreenStreamManager::videoDumpChanged(const std::string& path, std::int64_t bytes) {
  // Path and size travel in one task, so the main thread applies both in the same turn.
  onMain([path, bytes](Self& self) {
    self.assign(self.state_.h264DumpPath, std::optional<std::string>(path));
    self.assign(self.state_.h264DumpBytes, bytes);
  });
}

void AirPlayScreenStreamManager::reportError(const std::string& message, const std::string& trigger) {
  publishError(message, trigger);
}

// Packets come counted in batches: one wake of the main thread for all
// that arrived meanwhile.
void AirPlayScreenStreamManager::mirrorPacketsArrived(const AirPlayReceiverVideoStream::PendingPackets& packets) {
  // A batch of 3 on a count of 10 gives 13, while the health record gets one time for the whole
  // batch, that of its last packet.
  mirrorPacketCount_ += packets.count;
  health_.mirrorPacketsArrived(packets.lastReceivedAt);
}

}  // namespace velmora
