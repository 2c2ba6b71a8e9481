// Receiver information, the pairing steps' visible results and the PIN display.
#include "AirPlay/AirPlayPlistReading.h"
#include "AirPlay/AirPlayLog.h"
#include "AirPlay/AirPlayReceiverInfoPayload.h"
#include "AirPlay/AirPlayScreenStreamManager.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

using namespace AirPlayPlistReading;

// ---- Receiver information

AirPlayControlResponse AirPlayScreenStreamManager::receiverInfoResponse(const AirPlayControlRequest& request) {
  auto configuration = advertiser_.publishedConfiguration();
  // The published control port is not part of the reply, so a
  // configuration built here carries none.
  if (!configuration) configuration = makeReceiverConfiguration(0);
  auto payload =
      AirPlayReceiverInfoPayload::make(*configuration, pairingSession_.receiverPublicKey(), request,
                                       currentAdvertisedMaximumFPS(), currentAdvertisedDisplayConfiguration());
  // The values published and logged are those the payload settled on for this request, not the
  // current ones passed into make().
  auto display = payload.displayConfiguration;
  int maximumFPS = payload.maximumFPS;
  // Posted before the plist is written, so the properties are updated even when the reply turns
  // out to be the 400 below.
  onMain([display, maximumFPS](AirPlayScreenStreamManager& self) {
    self.assign(self.advertisedMaximumFPS_, maximumFPS, &AirPlayScreenStreamManager::advertisedMaximumFPSChanged);
    self.assign(self.advertisedDisplaySize_, QSizeF(display.width, display.height),
                &AirPlayScreenStreamManager::advertisedDisplaySizeChanged);
    self.assign(self.advertisedAirPlayQuality_, display.quality,
                &AirPlayScreenStreamManager::advertisedAirPlayQualityChanged);
  });
  Bytes body = Plist::toBinary(PlistValue(payload.plist));
  // An empty body is the sign that writing failed, since a written property list has at least some
  // bytes.
  if (body.empty()) {
    airPlayLog().error("[AirPlayControlHandler] receiver info plist serialization failed error=%{public}s",
                       "the property list could not be written");
    return {400, "Bad Request", {{"Content-Type", "text/plain; charset=utf-8"}}, bytesFromString("Could not build receiver info")};
  }
  airPlayLog().info(
      "[AirPlayInfo] response branch=%{public}s keys=%{public}s display=%{public}s maxFPS=%ld bodyBytes=%ld",
      payload.branch, joined(payload.keys, ","), display.diagnosticDescription(), maximumFPS, body.size());
  AirPlayControlResponse response{200, "OK", {{"Content-Type", "application/x-apple-binary-plist"}}, std::move(body)};
  // The two headers exclude each other. An HTTP/1.1 request gets Server even if it carries a CSeq,
  // an RTSP/1.0 request with a CSeq gets Audio-Jack-Status, and one without a CSeq gets neither.
  if (request.protocolVersion.starts_with("HTTP"))
    response.headers["Server"] = "AirPlay/220.68";
  else if (request.headerValue("CSeq"))
    response.headers["Audio-Jack-Status"] = "connected; type=digital";
  return response;
}

// Serves the log alone and changes no state. An empty body, an unreadable plist and a plist whose
// root is no dictionary each get their own line, and a good body is logged by its key names
// without their values.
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

// ---- Pairing steps

AirPlayPairingSession::Result AirPlayScreenStreamManager::candidatePairingStep(
    std::uint64_t connection, const std::function<AirPlayPairingSession::Result(AirPlayPairingSession&)>& step) {
  // The copy knows the PIN-proved keys and nothing of the holder's secret,
  // so a failed attempt leaves the holder's pairing as it was.
  if (!candidatePairing_ || candidatePairing_->first != connection) {
    // One candidate is kept at a time. If connection 7 is halfway through and connection 9 sends a
    // step, 7's copy is replaced, and 7 would start again from a fresh copy on its next step.
    candidatePairing_.emplace(connection, pairingSession_);
    // The reset acts on the copy, so pairingSession_ keeps its own state.
    candidatePairing_->second.reset("candidate connection beside the verified session");
  }
  // Later steps of the same connection find the same copy here, which is how progress carries over
  // from one request to the next.
  AirPlayPairingSession::Result result = step(candidatePairing_->second);
  // Success is the one point where the holder's pairing is replaced. The candidate is dropped
  // after the move, so a later step from any connection cannot run on the moved-from object.
  if (result.phase.kind == AirPlayPairingSession::Phase::Kind::verified) {
    pairingSession_ = std::move(candidatePairing_->second);
    candidatePairing_.reset();
  }
  return result;
}

// Turns a step's result into its effects: the log, the published error, the marks on the control
// server and the PIN display. With quiet set, a failure is logged but not published, while a
// verified phase still takes effect.
void AirPlayScreenStreamManager::handlePairingResult(const AirPlayPairingSession::Result& result,
                                                     const std::string& trigger, std::uint64_t connection,
                                                     bool quiet) {
  int status = result.response.statusCode;
  airPlayLog().info(
      "[AirPlayPairing] result trigger=%{public}s status=%ld phase=%{public}s message=%{public}s "
      "visiblePINPresent=%{bool}d clearPIN=%{bool}d",
      trigger, status, result.phase.diagnosticDescription(), result.message, result.visiblePIN.has_value(),
      result.shouldClearVisiblePIN);
  if (status < 400) {
    airPlayLog().info("[AirPlayPairing] branch=OK trigger=%{public}s status=%ld", trigger, status);
  } else {
    airPlayLog().error("[AirPlayPairing] branch=ERROR trigger=%{public}s status=%ld reason=%{public}s", trigger, status,
                       result.message);
    if (!quiet) publishError(result.message, trigger);
  }
  // The pair-verify secret counts only on the connection that verified it.
  if (result.phase.kind == AirPlayPairingSession::Phase::Kind::verified) {
    // Records which connection owns the verified secret, before the control server is told of it.
    verifiedConnectionGeneration_ = connection;
    if (controlServer_) controlServer_->markClientVerified(connection);
  }
  if (status < 400 && result.visiblePIN && controlServer_) controlServer_->markCurrentClientAwaitingPIN();
  // A refused guest shows nothing, but may take away the PIN it had shown.
  if (quiet && status >= 400 && !result.shouldClearVisiblePIN) return;
  // Result and trigger are copied into the task, as both are references that may not outlive this
  // call.
  onMain([result, trigger](AirPlayScreenStreamManager& self) { self.pairingUserInterfaceStepOnMain(result, trigger); });
}

// The order matters: show first, then clear, then the phase. If a result carries a PIN and also
// asks for a clear, the PIN has just got its minimum time, so the clear is put off rather than
// hiding it at once. Status text set by the phase comes last and replaces the PIN text.
void AirPlayScreenStreamManager::pairingUserInterfaceStepOnMain(const AirPlayPairingSession::Result& result,
                                                                const std::string& trigger) {
  using Kind = AirPlayPairingSession::Phase::Kind;
  if (result.visiblePIN) {
    airPlayLog().info("[AirPlayPairing] UI branch=SHOW_PIN trigger=%{public}s pinDigits=%ld", trigger,
                      result.visiblePIN->size());
    showCurrentPairingPINOnMain(*result.visiblePIN, trigger);
  } else {
    airPlayLog().info("[AirPlayPairing] UI branch=NO_NEW_PIN trigger=%{public}s", trigger);
  }
  if (result.shouldClearVisiblePIN) {
    airPlayLog().info("[AirPlayPairing] UI branch=CLEAR_PIN trigger=%{public}s", trigger);
    clearCurrentPairingPINOnMain(trigger + " result clear", false);
  } else {
    airPlayLog().info("[AirPlayPairing] UI branch=KEEP_PIN_STATE trigger=%{public}s pinVisible=%{bool}d", trigger,
                      currentPairingPIN_.has_value());
  }
  switch (result.phase.kind) {
    case Kind::pinSetupComplete:
      airPlayLog().info("[AirPlayPairing] UI branch=PIN_SETUP_COMPLETE trigger=%{public}s", trigger);
      // This may be the second clear for one result. That does no harm: it either finds no PIN or
      // replaces the clear already scheduled.
      clearCurrentPairingPINOnMain(trigger + " pin setup complete", false);
      // Clearing a PIN leaves statusMessage_ alone, so this assignment is what removes the
      // "AirPlay PIN:" text, even while the PIN itself is still held for its minimum time.
      assign(statusMessage_, "AirPlay PIN accepted; verifying session",
             &AirPlayScreenStreamManager::statusMessageChanged);
      break;
    case Kind::verified:
      airPlayLog().info("[AirPlayPairing] UI branch=VERIFIED trigger=%{public}s", trigger);
      clearCurrentPairingPINOnMain(trigger + " verified", false);
      assign(statusMessage_, "AirPlay paired; waiting for video setup",
             &AirPlayScreenStreamManager::statusMessageChanged);
      break;
    // A rejection by itself touches neither the PIN nor the status text; a clear needs
    // shouldClearVisiblePIN.
    case Kind::rejected:
      airPlayLog().info("[AirPlayPairing] UI branch=REJECTED trigger=%{public}s", trigger);
      break;
    default:
      airPlayLog().info("[AirPlayPairing] UI branch=PHASE_NO_STATUS_OVERRIDE trigger=%{public}s phase=%{public}s",
                        trigger, result.phase.diagnosticDescription());
      break;
  }
}

void AirPlayScreenStreamManager::showCurrentPairingPINOnMain(const std::string& pin, const std::string& trigger) {
  // A clear scheduled for the previous PIN must not cut short the new one.
  if (pairingPINClearWorkItem_) pairingPINClearWorkItem_->cancel();
  pairingPINClearWorkItem_.reset();
  // Cancelling is backed by this number: a deferred clear compares it with the value it captured
  // and leaves the PIN alone if a newer one has been shown.
  ++pairingPINDisplayGeneration_;
  // The minimum is given in seconds as a double and cast to the clock's unit, so fractions of a
  // second count. Showing the same PIN again also starts the time anew.
  pairingPINVisibleUntil_ =
      time_->now() + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(pairingPINMinimumVisibleSeconds));
  assign(currentPairingPIN_, std::optional<std::string>(pin), &AirPlayScreenStreamManager::currentPairingPINChanged);
  assign(statusMessage_, "AirPlay PIN: " + pin, &AirPlayScreenStreamManager::statusMessageChanged);
  airPlayLog().error(
      "[AirPlayPairing] UI branch=SHOW_PIN_MINIMUM trigger=%{public}s pinDigits=%ld generation=%ld minimumSeconds=%f",
      trigger, pin.size(), pairingPINDisplayGeneration_, pairingPINMinimumVisibleSeconds);
}

// Clears the PIN, but unless forced keeps it readable for its minimum time. If that time were 10
// seconds, a PIN shown at 100 would be held until 110: a clear at 104 is scheduled 6 seconds
// ahead, and one at 110 or later acts at once.
void AirPlayScreenStreamManager::clearCurrentPairingPINOnMain(const std::string& trigger, bool force) {
  auto cancelScheduled = [this] {
    if (pairingPINClearWorkItem_) pairingPINClearWorkItem_->cancel();
    pairingPINClearWorkItem_.reset();
  };
  // Even with nothing to clear, the schedule and the deadline are dropped so that neither lingers
  // without a PIN.
  if (!currentPairingPIN_) {
    cancelScheduled();
    pairingPINVisibleUntil_.reset();
    airPlayLog().info("[AirPlayPairing] UI branch=CLEAR_PIN_SKIPPED trigger=%{public}s reason=no-visible-pin force=%{bool}d",
                      trigger, force);
    return;
  }
  if (force) {
    cancelScheduled();
    pairingPINVisibleUntil_.reset();
    assign(currentPairingPIN_, std::optional<std::string>(), &AirPlayScreenStreamManager::currentPairingPINChanged);
    airPlayLog().info("[AirPlayPairing] UI branch=CLEAR_PIN_FORCED trigger=%{public}s", trigger);
    return;
  }
  // Without a deadline there is no minimum time to wait for.
  if (!pairingPINVisibleUntil_) {
    assign(currentPairingPIN_, std::optional<std::string>(), &AirPlayScreenStreamManager::currentPairingPINChanged);
    airPlayLog().info("[AirPlayPairing] UI branch=CLEAR_PIN_IMMEDIATE trigger=%{public}s reason=no-visible-until",
                      trigger);
    return;
  }
  Duration remaining = *pairingPINVisibleUntil_ - time_->now();
  if (remaining > Duration::zero()) {
    // At most one clear is pending; a newer request takes the place of the older and its trigger
    // is the one logged.
    cancelScheduled();
    std::int64_t generation = pairingPINDisplayGeneration_;
    pairingPINClearWorkItem_ = scheduleOnMain(remaining, [generation, trigger](AirPlayScreenStreamManager& self) {
      // A clear scheduled under generation 3 does nothing once another PIN has raised the number
      // to 4.
      if (generation == self.pairingPINDisplayGeneration_) {
        self.pairingPINVisibleUntil_.reset();
        self.assign(self.currentPairingPIN_, std::optional<std::string>(),
                    &AirPlayScreenStreamManager::currentPairingPINChanged);
        // The handle refers to the task now running, so it is let go rather than left for a later
        // cancel.
        self.pairingPINClearWorkItem_.reset();
        airPlayLog().info("[AirPlayPairing] UI branch=DEFERRED_CLEAR_APPLIED trigger=%{public}s generation=%ld", trigger,
                          generation);
      } else {
        airPlayLog().info(
            "[AirPlayPairing] UI branch=DEFERRED_CLEAR_SKIPPED trigger=%{public}s reason=generation-changed "
            "expected=%ld actual=%ld",
            trigger, generation, self.pairingPINDisplayGeneration_);
      }
    });
    airPlayLog().info(
        "[AirPlayPairing] UI branch=DEFERRED_CLEAR_SCHEDULED trigger=%{public}s generation=%ld remainingSeconds=%f",
        trigger, generation, std::chrono::duration<double>(remaining).count());
    return;
  }
  // Reached when the remaining time is zero or negative, so the deadline itself already counts as
  // past.
  pairingPINVisibleUntil_.reset();
  assign(currentPairingPIN_, std::optional<std::string>(), &AirPlayScreenStreamManager::currentPairingPINChanged);
  airPlayLog().info("[AirPlayPairing] UI branch=CLEAR_PIN_AFTER_MINIMUM trigger=%{public}s", trigger);
}

// Like logInfoRequestBody, this reads for the log and decides nothing. Keys and proofs appear as
// byte counts, so their contents stay out of the log.
void AirPlayScreenStreamManager::logPairSetupPinRequestBody(const AirPlayControlRequest& request) const {
  const Bytes& body = request.body;
  if (body.empty()) {
    airPlayLog().info("[AirPlayPairing] pair-setup-pin body branch=empty");
    return;
  }
  const auto& parsed = request.bodyPlist();
  if (!parsed) {
    airPlayLog().error("[AirPlayPairing] pair-setup-pin plist parse failed bytes=%ld error=%{public}s", body.size(),
                       parsed.error());
    return;
  }
  const auto* root = parsed->asDictionary();
  if (!root) {
    airPlayLog().error("[AirPlayPairing] pair-setup-pin body branch=non-dictionary-plist bytes=%ld", body.size());
    return;
  }
  // A missing key and a value that is not data both count as 0 bytes, so the log does not tell
  // them apart.
  auto dataBytes = [&](const char* key) -> long {
    const PlistValue* value = parsed->find(key);
    const Bytes* data = value ? value->asData() : nullptr;
    return data ? static_cast<long>(data->size()) : 0;
  };
  const PlistValue* method = parsed->find("method");
  // A method that is absent or not text is logged as "nil" instead of being dereferenced.
  const std::string* methodText = method ? method->asString() : nullptr;
  airPlayLog().info(
      "[AirPlayPairing] pair-setup-pin plistKeys=%{public}s method=%{public}s userPresent=%{bool}d pkBytes=%ld "
      "proofBytes=%ld epkBytes=%ld authTagBytes=%ld",
      joined(sortedKeys(*root), ","), methodText ? *methodText : std::string("nil"), parsed->find("user") != nullptr,
      dataBytes("pk"), dataBytes("proof"), dataBytes("epk"), dataBytes("authTag"));
}

}  // namespace velmora
