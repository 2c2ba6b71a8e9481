// SETUP: the key material, the timing channel and the streams.
#include <algorithm>

#include "AirPlay/AirPlayLog.h"
#include "AirPlay/AirPlayPlistReading.h"
#include "AirPlay/AirPlayScreenStreamManager.h"
#include "AirPlay/AirPlaySetupResponsePayload.h"
#include "AirPlay/AirPlayStreamKeySource.h"
#include "Platform/Queues/SerialQueue.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

using namespace AirPlayPlistReading;

namespace {

// Takes a SETUP request through key material, timing channel and streams, and answers it with a
// plist or a plain-text refusal. handleSetupRequest stores the keys and starts timing, or goes
// straight on when the request brings no keys. handleSetupStreamsOrTimingOnly then picks between
// streams, a timing-only reply and a refusal, and processSetupStreams works through the streams
// one after another, gathering their replies. The order counts: streams rely on keys and a
// verified secret that must be there first. Results arrive through callbacks that hold the manager
// weakly and carry their own copies of the request.
std::string orNil(const std::optional<std::int64_t>& value) { return value ? std::to_string(*value) : "nil"; }
// A value of false prints as "false"; "nil" is kept for a field the request did not carry.
std::string orNil(const std::optional<bool>& value) { return value ? (*value ? "true" : "false") : "nil"; }
std::string orNil(const std::optional<std::string>& value) { return value.value_or("nil"); }
std::string orNil(const std::optional<std::uint16_t>& value) { return value ? std::to_string(*value) : "nil"; }

// Builds the refusals, with the cause as readable text in the body. The reason phrase is passed in
// because it must match the status, as in 470 with "Client Authentication Failure".
AirPlayControlResponse textReply(int status, std::string reason, const std::string& text) {
  return {status, std::move(reason), {{"Content-Type", "text/plain; charset=utf-8"}}, bytesFromString(text)};
}

}  // namespace

std::optional<std::int64_t> AirPlayScreenStreamManager::integerValue(const PlistValue* value) {
  // The namespace must be spelled out: inside the class the plain name finds this member first,
  // and the call would recurse without end.
  return AirPlayPlistReading::integerValue(value);
}

std::optional<bool> AirPlayScreenStreamManager::boolValue(const PlistValue* value) {
  return AirPlayPlistReading::boolValue(value);
}

void AirPlayScreenStreamManager::resetStreamKeys() { streamKeySource_->clear(); }

// Each refusal responds and returns, so a later step sees a request that passed the earlier ones.
// Respond is copied into the timing callback, as the answer may come after this function has
// returned.
void AirPlayScreenStreamManager::handleSetupRequest(const AirPlayControlRequest& request, bool fromVerifiedConnection,
                                                    Respond respond) {
  AirPlaySetupBody setup = AirPlaySetupBody::read(request);
  // Key and IV are logged by size, which shows whether they came without writing them out.
  airPlayLog().info(
      "[AirPlaySetup] plistKeys=%{public}s streamType=%{public}s streamConnectionIDBytes=%ld ekeyBytes=%ld "
      "eivBytes=%ld et=%{public}s timingPort=%{public}s timingProtocol=%{public}s remoteControlOnly=%{public}s",
      joined(setup.keys, ","), orNil(setup.streamType), setup.streamConnectionID ? setup.streamConnectionID->size() : 0,
      setup.encryptedKey ? setup.encryptedKey->size() : 0, setup.encryptedIV ? setup.encryptedIV->size() : 0,
      orNil(setup.encryptionType), orNil(setup.timingPort), orNil(setup.timingProtocol),
      orNil(setup.isRemoteControlOnly));
  auto streamType = setup.streamType;
  // While a verified session is live, an unverified connection may not change the stream type
  // shown. With no such session, any request may.
  if (fromVerifiedConnection || !controlSession_.verifiedSessionLive())
    onMain(
        [streamType](AirPlayScreenStreamManager& self) { self.assign(self.state_.lastSetupStreamType, streamType); });

  // A request without key material opens no timing channel. It goes on with the port of the one
  // already running, or with none.
  if (!setup.hasEncryptedKeyMaterial()) {
    handleSetupStreamsOrTimingOnly(setup, timing_->port(), std::move(respond));
    return;
  }
  airPlayLog().info(
      "[AirPlaySetup] branch=KEY_MATERIAL ekeyBytes=%ld eivBytes=%ld isScreenMirroring=%{public}s timingPort=%{public}s",
      setup.encryptedKey ? setup.encryptedKey->size() : 0, setup.encryptedIV ? setup.encryptedIV->size() : 0,
      orNil(setup.isScreenMirroringSession), orNil(setup.timingPort));
  const std::string trigger = "SETUP key material";
  // Read once, so the key source and the check after a refusal work from the same answer.
  const auto secret = verifiedSharedSecret();
  if (auto refusal =
          streamKeySource_->receiveKeyMaterial(setup.encryptedKey, setup.encryptedIV, setup.encryptionType, secret)) {
    // Refused material changes nothing: a stranger's SETUP neither stops the
    // stream of a verified phone nor marks the session failed.
    airPlayLog().error("[AirPlaySetup] branch=KEY_MATERIAL_STREAM_KEY_UNAVAILABLE reason=%{public}s", *refusal);
    // The refusal is published when this request had a verified secret; otherwise the sender gets
    // the 501 and the shown state stays as it is.
    if (secret) publishError(*refusal, trigger);
    respond(textReply(501, "Not Implemented", *refusal));
    return;
  }
  // Runs once the material is accepted but before the next check, so waiting audio is retried even
  // if this SETUP is then refused.
  audio_->retryPendingPlayback(trigger);
  // Accepted material may still leave no usable stream key. Unlike the refusal above, this one is
  // published with or without a secret.
  if (auto reason = streamKeySource_->streamKeyUnavailableReason(trigger)) {
    airPlayLog().error("[AirPlaySetup] branch=KEY_MATERIAL_STREAM_KEY_UNAVAILABLE reason=%{public}s", *reason);
    publishError(*reason, trigger);
    respond(textReply(501, "Not Implemented", *reason));
    return;
  }
  std::weak_ptr<AirPlayScreenStreamManager> weak = weak_from_this();
  // The streams wait for this callback because their reply needs the port the channel is listening
  // on. The setup body is captured by value, so it lives until then.
  timing_->start(setup.timingPort, setup.timingProtocol, controlClientHost_,
                 [weak, setup, respond](std::expected<std::uint16_t, std::string> result) {
                   auto self = weak.lock();
                   if (!self) return;
                   if (!result) {
                     self->publishError(result.error(), "timing listener failed");
                     respond(textReply(400, "Bad Request", "AirPlay timing listener failed: " + result.error()));
                     return;
                   }
                   airPlayLog().info("[AirPlaySetup] branch=KEY_MATERIAL_TIMING_READY timingPort=%hu streamCount=%ld",
                                     *result, setup.streams.size());
                   // The port comes from the callback's own result rather than from
                   // timing_->port(), so the reply carries the port just reported.
                   self->handleSetupStreamsOrTimingOnly(setup, *result, respond);
                 });
}

void AirPlayScreenStreamManager::handleSetupStreamsOrTimingOnly(const AirPlaySetupBody& setup,
                                                                std::optional<std::uint16_t> timingPort,
                                                                Respond respond) {
  if (!setup.streams.empty()) {
    // Media streams are keyed by the pairing, so they wait for pair-verify
    // on this very connection rather than failing later for want of keys.
    bool mediaStream = std::any_of(setup.streams.begin(), setup.streams.end(), [](const AirPlaySetupStream& stream) {
      // An entry without a type compares unequal to both numbers and does not count as media.
      // Without a secret, types 110 and 5 together give 470 here, while 5 alone passes and gets
      // its 400 in processSetupStreams.
      return stream.type == 96 || stream.type == 110;
    });
    if (mediaStream && !verifiedSharedSecret()) {
      // Refused without a mark on the session: any host can send this.
      const std::string reason = "AirPlay streams require a verified pairing on this control connection";
      airPlayLog().error("[AirPlaySetup] branch=STREAMS_UNVERIFIED reason=%{public}s", reason);
      respond(textReply(470, "Client Authentication Failure", reason));
      return;
    }
    std::vector<std::string> types;
    for (const auto& stream : setup.streams) types.push_back(orNil(stream.type));
    airPlayLog().info("[AirPlaySetup] branch=STREAMS_BEGIN streamCount=%ld streamTypes=%{public}s keyMaterial=%{bool}d "
                      "timingPort=%{public}s",
                      setup.streams.size(), joined(types, ","), setup.hasEncryptedKeyMaterial(), orNil(timingPort));
    // Starts at index 0 with no replies gathered; the function calls itself for the rest.
    processSetupStreams(setup, timingPort, 0, {}, std::move(respond));
    return;
  }
  // Both conditions are needed. A request with neither streams nor key material is refused even if
  // an earlier SETUP left a timing port open.
  if (timingPort && setup.hasEncryptedKeyMaterial()) {
    airPlayLog().info("[AirPlaySetup] branch=TIMING_ONLY noStreams=true timingPort=%hu", *timingPort);
    respond(setupTimingResponse(*timingPort));
    return;
  }
  airPlayLog().error("[AirPlaySetup] branch=NO_STREAMS_UNSUPPORTED keyMaterial=%{bool}d timingPort=%{public}s",
                     setup.hasEncryptedKeyMaterial(), orNil(timingPort));
  respond(textReply(400, "Bad Request", "AirPlay SETUP did not include a supported stream description"));
}

// Handles the stream at streamIndex and leaves the next to a callback, so streams are set up in
// request order and never side by side. For types 96 and 110, index 0 prepares audio, its callback
// moves on to index 1 for the mirror, and index 2 equals the size and sends the joint reply. The
// first failure answers the whole request, and later streams are not started.
void AirPlayScreenStreamManager::processSetupStreams(const AirPlaySetupBody& setup,
                                                     std::optional<std::uint16_t> timingPort, std::size_t streamIndex,
                                                     std::vector<PlistValue::Dictionary> accumulatedResponses,
                                                     Respond respond) {
  // This test comes before the element is read, since the index is one past the end on the last
  // call.
  if (streamIndex == setup.streams.size()) {
    airPlayLog().info("[AirPlaySetup] branch=STREAMS_COMPLETE responseCount=%ld timingPort=%{public}s",
                      accumulatedResponses.size(), orNil(timingPort));
    respond(setupStreamsResponse(timingPort, accumulatedResponses));
    return;
  }
  const AirPlaySetupStream& stream = setup.streams[streamIndex];
  if (!stream.type) {
    airPlayLog().error("[AirPlaySetup] streamIndex=%ld branch=MISSING_STREAM_TYPE keys=%{public}s", streamIndex,
                       joined(stream.keys, ","));
    respond(textReply(400, "Bad Request", "AirPlay SETUP stream did not include a type"));
    return;
  }
  std::weak_ptr<AirPlayScreenStreamManager> weak = weak_from_this();
  // Meant to be called once per stream: it moves the gathered replies out of its own capture,
  // which is also why it is mutable. The log format comes from the caller so that audio and mirror
  // failures are told apart.
  auto next = [weak, setup, timingPort, streamIndex, accumulatedResponses, respond](
                  std::expected<PlistValue::Dictionary, SetupStreamFailure> result,
                  LogFormatString<std::size_t, std::string> failureBranch) mutable {
    auto self = weak.lock();
    if (!self) return;
    if (!result) {
      airPlayLog().error(failureBranch, streamIndex, result.error().description);
      // The failure brings its own response, so the status chosen by the audio or mirror step,
      // such as the mirror's 501 or 400, reaches the sender unchanged.
      respond(result.error().response);
      return;
    }
    accumulatedResponses.push_back(std::move(*result));
    self->processSetupStreams(setup, timingPort, streamIndex + 1, std::move(accumulatedResponses), respond);
  };
  if (*stream.type == 96) {
    airPlayLog().info("[AirPlaySetup] streamIndex=%ld branch=AUDIO_STREAM %{public}s", streamIndex,
                      stream.diagnosticDescription());
    prepareAudioSetupResponse(stream, [next](std::expected<PlistValue::Dictionary, SetupStreamFailure> result) mutable {
      next(std::move(result), "[AirPlaySetup] streamIndex=%ld branch=AUDIO_STREAM_FAILED reason=%{public}s");
    });
  } else if (*stream.type == 110) {
    airPlayLog().info("[AirPlaySetup] streamIndex=%ld branch=MIRROR_STREAM %{public}s", streamIndex,
                      stream.diagnosticDescription());
    prepareMirrorSetupResponse(
        stream, setup, [next](std::expected<PlistValue::Dictionary, SetupStreamFailure> result) mutable {
          next(std::move(result), "[AirPlaySetup] streamIndex=%ld branch=MIRROR_STREAM_FAILED reason=%{public}s");
        });
  } else {
    // An unknown type refuses the whole SETUP rather than being skipped; replies gathered from
    // earlier streams are not sent.
    airPlayLog().error("[AirPlaySetup] streamIndex=%ld branch=UNSUPPORTED_STREAM_TYPE type=%ld", streamIndex,
                       *stream.type);
    respond(textReply(400, "Bad Request", "Unsupported AirPlay stream type " + std::to_string(*stream.type)));
  }
}

// Joins the gathered stream replies and the timing port, if there is one, into a single answer.
AirPlayControlResponse AirPlayScreenStreamManager::setupStreamsResponse(
    std::optional<std::uint16_t> timingPort, const std::vector<PlistValue::Dictionary>& streams) {
  auto payload = AirPlaySetupResponsePayload::streams(timingPort, streams);
  Bytes body = Plist::toBinary(PlistValue(payload.plist));
  // As with the receiver information, an empty body means the plist could not be written.
  if (body.empty()) {
    airPlayLog().error("[AirPlaySetup] response branch=STREAMS serialization failed error=%{public}s",
                       "the property list could not be written");
    return textReply(400, "Bad Request", "Could not build AirPlay setup response");
  }
  std::vector<std::string> types;
  for (const auto& stream : streams) {
    // The types are read from the replies and not from the request, so the log shows what is being
    // sent. A reply without one is logged as "nil".
    auto type = stream.find("type");
    types.push_back(type == stream.end() ? "nil" : orNil(integerValue(&type->second)));
  }
  airPlayLog().info("[AirPlaySetup] response branch=%{public}s keys=%{public}s streamCount=%ld streamTypes=%{public}s "
                    "timingPort=%{public}s",
                    payload.branch, joined(payload.keys, ","), streams.size(), joined(types, ","), orNil(timingPort));
  return {200,
          "OK",
          {{"Audio-Jack-Status", "connected; type=digital"}, {"Content-Type", "application/x-apple-binary-plist"}},
          std::move(body)};
}

// ---- The timing channel

void AirPlayScreenStreamManager::timingListening(std::uint16_t port) {
  // This copy is for display on the main thread; the SETUP path asks timing_ for the port instead.
  onMain([port](Self& self) { self.assign(self.state_.timingPort, std::optional<std::uint16_t>(port)); });
}

// Answers a SETUP that brought keys but no streams, so that the sender learns the timing port and
// can send its streams in a later request.
AirPlayControlResponse AirPlayScreenStreamManager::setupTimingResponse(std::uint16_t timingPort) {
  auto payload = AirPlaySetupResponsePayload::timingOnly(timingPort);
  Bytes body = Plist::toBinary(PlistValue(payload.plist));
  if (body.empty()) {
    airPlayLog().error("[AirPlaySetup] response branch=TIMING_ONLY serialization failed error=%{public}s",
                       "the property list could not be written");
    return textReply(400, "Bad Request", "Could not build AirPlay key setup response");
  }
  // The eventPort=0 here is fixed text in the format and is not read from the payload.
  airPlayLog().info("[AirPlaySetup] response branch=%{public}s keys=%{public}s eventPort=0 timingPort=%hu",
                    payload.branch, joined(payload.keys, ","), timingPort);
  return {200,
          "OK",
          {{"Audio-Jack-Status", "connected; type=digital"}, {"Content-Type", "application/x-apple-binary-plist"}},
          std::move(body)};
}

}  // namespace velmora
