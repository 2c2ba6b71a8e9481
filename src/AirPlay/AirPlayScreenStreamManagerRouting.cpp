// The manager's side of the control session: the routes it answers,
// receiver information, the PIN display's effects and the control trace.
#include <chrono>

#include "AirPlay/AirPlayLog.h"
#include "AirPlay/AirPlayPlistReading.h"
#include "AirPlay/AirPlayReceiverInfoPayload.h"
#include "AirPlay/AirPlayScreenStreamManager.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

using namespace AirPlayPlistReading;

// ---- What the control session asks of the receiver (session queue)

bool AirPlayScreenStreamManager::mediaActive() const {
  return video_->hasServer() || audio_->hasSink() || timing_->port();
}

bool AirPlayScreenStreamManager::mirroring() const { return video_->mirroring(); }

std::optional<NetworkHost> AirPlayScreenStreamManager::mediaClientHost() const { return activeMediaClientHost_; }

AirPlayControlResponse AirPlayScreenStreamManager::answerInfo(const AirPlayControlRequest& request) {
  logInfoRequestBody(request);
  return receiverInfoResponse(request);
}

void AirPlayScreenStreamManager::answerSetup(const AirPlayControlRequest& request, bool fromVerifiedConnection,
                                             Respond respond) {
  handleSetupRequest(request, fromVerifiedConnection, std::move(respond));
}

AirPlayControlResponse AirPlayScreenStreamManager::answerGetParameter(const AirPlayControlRequest& request) {
  return handleGetParameterRequest(request);
}

AirPlayControlResponse AirPlayScreenStreamManager::answerSetParameter(const AirPlayControlRequest& request) {
  return handleSetParameterRequest(request);
}

AirPlayControlResponse AirPlayScreenStreamManager::answerSetProperty(const AirPlayControlRequest& request) {
  return handleSetPropertyRequest(request);
}

AirPlayControlResponse AirPlayScreenStreamManager::answerTeardown(const AirPlayControlRequest& request) {
  return handleTeardownRequest(request);
}

void AirPlayScreenStreamManager::noteAudioMode(const AirPlayControlRequest& request) {
  logAudioModeRequestBody(request);
}

void AirPlayScreenStreamManager::markClientVerified(std::uint64_t connection) {
  holdStreamMemory();
  if (controlServer_) controlServer_->markClientVerified(connection);
}

void AirPlayScreenStreamManager::markClientAwaitingPIN(std::uint64_t connection) {
  if (controlServer_) controlServer_->markClientAwaitingPIN(connection);
}

bool AirPlayScreenStreamManager::claimControlSlot(std::uint64_t connection) {
  return controlServer_ && controlServer_->claimSlot(connection);
}

void AirPlayScreenStreamManager::showPairingStep(const AirPlayPairingSession::Result& result,
                                                 const std::string& trigger) {
  onMain([result, trigger](Self& self) { self.pinDisplay_.showPairingStep(result, trigger); });
}

// ---- Receiver information

AirPlayControlResponse AirPlayScreenStreamManager::receiverInfoResponse(const AirPlayControlRequest& request) {
  auto configuration = advertiser_.publishedConfiguration();
  // The published control port is not part of the reply, so a
  // configuration built here carries none.
  if (!configuration) configuration = makeReceiverConfiguration(0);
  auto payload =
      AirPlayReceiverInfoPayload::make(*configuration, controlSession_.receiverPublicKey(), request,
                                       currentAdvertisedMaximumFPS(), currentAdvertisedDisplayConfiguration());
  auto display = payload.displayConfiguration;
  int maximumFPS = payload.maximumFPS;
  onMain([display, maximumFPS](AirPlayScreenStreamManager& self) {
    self.assign(self.advertisedMaximumFPS_, maximumFPS, &AirPlayScreenStreamManager::advertisedMaximumFPSChanged);
    self.assign(self.advertisedDisplaySize_, QSizeF(display.width, display.height),
                &AirPlayScreenStreamManager::advertisedDisplaySizeChanged);
    self.assign(self.advertisedAirPlayQuality_, display.quality,
                &AirPlayScreenStreamManager::advertisedAirPlayQualityChanged);
  });
  Bytes body = Plist::toBinary(PlistValue(payload.plist));
  if (body.empty()) {
    airPlayLog().error("[AirPlayControlHandler] receiver info plist serialization failed error=%{public}s",
                       "the property list could not be written");
    return {400,
            "Bad Request",
            {{"Content-Type", "text/plain; charset=utf-8"}},
            bytesFromString("Could not build receiver info")};
  }
  airPlayLog().info(
      "[AirPlayInfo] response branch=%{public}s keys=%{public}s display=%{public}s maxFPS=%ld bodyBytes=%ld",
      payload.branch, joined(payload.keys, ","), display.diagnosticDescription(), maximumFPS, body.size());
  AirPlayControlResponse response{200, "OK", {{"Content-Type", "application/x-apple-binary-plist"}}, std::move(body)};
  if (request.protocolVersion.starts_with("HTTP")) response.headers["Server"] = "AirPlay/220.68";
  else if (request.headerValue("CSeq")) response.headers["Audio-Jack-Status"] = "connected; type=digital";
  return response;
}

void AirPlayScreenStreamManager::logInfoRequestBody(const AirPlayControlRequest& request) const {
  const Bytes& body = request.body;
  if (body.empty()) {
    airPlayLog().info("[AirPlayInfo] request body branch=empty");
    return;
  }
  const auto& parsed = request.bodyPlist();
  if (!parsed) {
    airPlayLog().error("[AirPlayInfo] request plist parse failed bytes=%ld error=%{public}s", body.size(),
                       parsed.error());
    return;
  }
  const auto* root = parsed->asDictionary();
  if (!root) {
    airPlayLog().error("[AirPlayInfo] request body branch=non-dictionary-plist bytes=%ld", body.size());
    return;
  }
  airPlayLog().info("[AirPlayInfo] request plistKeys=%{public}s", joined(sortedKeys(*root), ","));
}

// ---- What the PIN display shows through the receiver (main thread)

void AirPlayScreenStreamManager::pinChanged() { emit currentPairingPINChanged(); }

WorkItemHandle AirPlayScreenStreamManager::clearPINAfter(Duration delay, std::int64_t generation,
                                                         const std::string& trigger) {
  // The display is the manager's, so it is there whenever the manager is.
  return scheduleOnMain(
      delay, [generation, trigger](Self& self) { self.pinDisplay_.applyDeferredClear(generation, trigger); });
}

void AirPlayScreenStreamManager::recordControlTrace(const std::string& message) {
  double seconds = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string line = formatLogMessage("%.3f ", seconds) + message;
  airPlayLog().info("[AirPlayTrace] %{public}s", line);
  onMain([line](AirPlayScreenStreamManager& self) {
    self.recentControlTrace_.push_back(line);
    if (self.recentControlTrace_.size() > maximumControlTraceEntries)
      self.recentControlTrace_.erase(
          self.recentControlTrace_.begin(),
          self.recentControlTrace_.end() - static_cast<std::ptrdiff_t>(maximumControlTraceEntries));
    emit self.recentControlTraceChanged();
  });
}

}  // namespace velmora
