// The audio stream's wiring into the session manager, its SETUP reply and
// the published playback values.
#include "AirPlay/AirPlayAudioSinkServer.h"
#include "AirPlay/AirPlayLog.h"
#include "AirPlay/AirPlayPlistReading.h"
#include "AirPlay/AirPlayScreenStreamManager.h"
#include "AirPlay/AirPlayStreamKeySource.h"
#include "Platform/Queues/SerialQueue.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

using namespace AirPlayPlistReading;

// ---- What the audio stream tells the session (session queue)

void AirPlayScreenStreamManager::audioListening(const AirPlayReceiverAudioStream::Ports& ports) {
  // `first` is the data port and `second` the control port, the same order the SETUP reply reads
  // them in. The pair is captured by value, so the closure doesn't depend on the caller's
  // reference.
  onMain([ports](Self& self) {
    self.assign(self.state_.audioDataPort, std::optional<std::uint16_t>(ports.first));
    self.assign(self.state_.audioControlPort, std::optional<std::uint16_t>(ports.second));
  });
}

void AirPlayScreenStreamManager::audioPlaybackChanged(const AirPlayAudioPlaybackSnapshot& snapshot) {
  onMain([snapshot](Self& self) {
    self.audioPlaybackPacketCount_ = snapshot.receivedPackets;
    self.audioPlaybackDecodedPacketCount_ = snapshot.decodedPackets;
    self.audioPlaybackDroppedPacketCount_ = snapshot.droppedPackets;
    self.audioPlaybackBufferedMilliseconds_ = snapshot.bufferedMilliseconds;
    self.audioPlaybackLastDropReason_ = snapshot.lastDropReason;
    // The status is assigned after the counters, so whatever reacts to the status change already
    // finds the numbers of the same snapshot.
    self.assign(self.state_.audioPlaybackStatus, snapshot.state);
  });
}

void AirPlayScreenStreamManager::audioSinkStopped() {
  // The reset does no thread hop of its own, so it is sent to the main thread here, where
  // audioPlaybackChanged writes the same fields.
  onMain([](Self& self) { self.resetPublishedAudioPlayback(); });
}

void AirPlayScreenStreamManager::mediaStatusChanged(const std::string& text) { publishMediaPlaybackStatus(text); }

// Starts the audio sink whether or not the stream can be played yet, and answers the SETUP from
// the sink's callback. Without a playback configuration the sender still gets its two ports, while
// the stream is held until its key arrives.
void AirPlayScreenStreamManager::prepareAudioSetupResponse(const AirPlaySetupStream& stream,
                                                           StreamCompletion completion) {
  auto configuration = audio_->playbackConfiguration(stream, "SETUP stream type " + std::to_string(96));
  if (!configuration) {
    audio_->holdForKey(stream);
    publishMediaPlaybackStatus("audio waiting for its stream key");
    airPlayLog().error("[AirPlayAudio] setup branch=PENDING_PLAYBACK_CONFIG stream=%{public}s",
                       stream.diagnosticDescription());
  } else {
    // This stream has its configuration, so a stream held by an earlier SETUP must not stay
    // pending beside it.
    audio_->dropPendingStream();
  }
  std::weak_ptr<AirPlayScreenStreamManager> weak = weak_from_this();
  bool playback = configuration.has_value();
  // An empty `configuration` is passed on as it is; that is the "no-output" mode in the log below.
  // The callback holds the manager weakly, and once the manager is gone it returns without calling
  // `completion`.
  audio_->start(
      configuration, controlClientHost_, [weak, playback, completion](std::expected<AudioPorts, std::string> result) {
        auto self = weak.lock();
        if (!self) return;
        if (!result) {
          // A listener failure is told twice: to the user through the published error, and to the
          // sender as a 400 whose text body carries the same reason behind a prefix.
          self->publishError(result.error(), "audio sink listener failed");
          completion(std::unexpected(
              SetupStreamFailure{{400,
                                  "Bad Request",
                                  {{"Content-Type", "text/plain; charset=utf-8"}},
                                  bytesFromString("AirPlay audio sink listener failed: " + result.error())},
                                 result.error()}));
          return;
        }
        airPlayLog().info("[AirPlayAudio] setup branch=SINK_READY mode=%{public}s dataPort=%hu controlPort=%hu",
                          playback ? "playback" : "no-output", result->first, result->second);
        // For example, a result of {7010, 7011} replies with dataPort 7010, controlPort 7011 and
        // type 96.
        completion(PlistValue::Dictionary{{"controlPort", static_cast<int>(result->second)},
                                          {"dataPort", static_cast<int>(result->first)},
                                          {"type", 96}});
      });
}

void AirPlayScreenStreamManager::resetPublishedAudioPlayback() {
  assign(state_.audioPlaybackStatus, "off");
  audioPlaybackPacketCount_ = 0;
  audioPlaybackDecodedPacketCount_ = 0;
  audioPlaybackDroppedPacketCount_ = 0;
  audioPlaybackBufferedMilliseconds_ = 0;
  audioPlaybackLastDropReason_.reset();
}

// Only logs, and changes nothing in the session. An empty body, an unreadable plist and a plist
// whose root is not a dictionary each get their own log line and end the method.
void AirPlayScreenStreamManager::logAudioModeRequestBody(const AirPlayControlRequest& request) const {
  const Bytes& body = request.body;
  if (body.empty()) {
    airPlayLog().info("[AirPlayAudio] audioMode body branch=empty");
    return;
  }
  const auto& parsed = request.bodyPlist();
  if (!parsed) {
    airPlayLog().error("[AirPlayAudio] audioMode plist parse failed bytes=%ld error=%{public}s", body.size(),
                       parsed.error());
    return;
  }
  const auto* root = parsed->asDictionary();
  if (!root) {
    airPlayLog().error("[AirPlayAudio] audioMode body branch=non-dictionary-plist bytes=%ld", body.size());
    return;
  }
  const PlistValue* mode = parsed->find("audioMode");
  const std::string* modeText = mode ? mode->asString() : nullptr;
  // A missing audioMode key and one holding something other than a string both log mode=nil; the
  // key list tells them apart.
  airPlayLog().info("[AirPlayAudio] audioMode plistKeys=%{public}s mode=%{public}s", joined(sortedKeys(*root), ","),
                    modeText ? *modeText : std::string("nil"));
}

}  // namespace velmora
