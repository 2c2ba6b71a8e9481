/*
 * Gives each control request its reply once the connection's number has settled how much its
 * sender may do. handle() compares that number with controlConnection_ and verifiedConnection_,
 * refuses what the sender's standing forbids, and only then walks the route table. Pairing routes
 * run their step on the session's own pairing or on a candidate's copy, and handlePairingResult()
 * then records a verified connection and tells the receiver. The next request is judged by that
 * record, through verifiedSharedSecret() and verifiedSessionLive(), so clientReady() must have
 * named the slot holder before the holder's requests arrive.
 */
#include "AirPlay/AirPlayReceiverControlSession.h"

#include <map>

#include "AirPlay/AirPlayLog.h"
#include "AirPlay/AirPlayMirrorDataServer.h"
#include "AirPlay/AirPlayPlistReading.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

using namespace AirPlayPlistReading;

namespace {

// Built at the first call and kept until the process ends, so the returned reference stays good.
const std::map<std::string, std::string>& textErrorHeaders() {
  static const std::map<std::string, std::string> headers{{"Content-Type", "text/plain; charset=utf-8"}};
  return headers;
}

AirPlayControlResponse emptyOK() { return {200, "OK", {}, {}}; }

std::string headerOrNil(const AirPlayControlRequest& request, std::string_view name) {
  return request.headerValue(name).value_or("nil");
}

// The one reply for everything the guest check in handle() turns away. A TEARDOWN from the wrong
// connection gets a 400 instead.
AirPlayControlResponse sessionOfAnotherConnection() {
  return {470, "Client Authentication Failure", textErrorHeaders(),
          bytesFromString("The AirPlay session belongs to a verified connection")};
}

}  // namespace

// receiverPublicKey_ is read out of pairing_, which works because the class declares pairing_
// first and members are initialized in that order. Swapping the two declarations would read a
// pairing that does not exist yet.
AirPlayReceiverControlSession::AirPlayReceiverControlSession(AirPlayPairingSession::PinGenerator pinGenerator,
                                                             std::shared_ptr<TimeSource> time, Receiver& receiver)
    : receiver_(receiver),
      pairing_(std::move(pinGenerator), std::move(time)),
      receiverPublicKey_(pairing_.receiverPublicKey()) {}

void AirPlayReceiverControlSession::handle(const AirPlayControlRequest& request, const Endpoint& endpoint,
                                           Respond respond) {
  const std::string routePath = request.routePath();
  const std::string route = request.routePathWithoutQuery();
  const std::string& method = request.method;
  const auto bodyBytes = static_cast<long>(request.body.size());
  airPlayLog().info("[AirPlayControlHandler] method=%{public}s path=%{public}s routePath=%{public}s "
                    "routePathWithoutQuery=%{public}s cseq=%{public}s bodyBytes=%ld headers=%{public}s",
                    method, request.path, routePath, route, headerOrNil(request, "CSeq"), bodyBytes,
                    request.sanitizedHeadersForLog());
  // Whoever connects next to a verified session is a guest until it has
  // verified itself: it may ask and pair, but what it sends changes nothing
  // the session keeps or the user sees. A candidate (beside the holder) may
  // ask and pair-verify, no more.
  const std::uint64_t connection = endpoint.connection;
  // The two requests that start or continue a PIN flow. Plain pair-setup and pair-verify are left
  // out, so a candidate may still send them.
  const bool pinStep = method == "POST" && (route == "/pair-pin-start" || route == "/pair-setup-pin");
  // A phone that needs its PIN may not wait behind a stranger's connection
  // that never pairs: it takes the slot of one that was not shown a PIN.
  if (pinStep && connection != controlConnection_ && !verifiedSessionLive()) receiver_.claimControlSlot(connection);
  // Worked out after the slot claim, whose return value is not used. A granted claim counts here
  // only if clientReady() has by now put this connection's number into controlConnection_;
  // otherwise the PIN step is refused below as a candidate's.
  const bool candidate = connection != controlConnection_;
  // Zero stands for no verified connection, so it is ruled out before the numbers are compared.
  const bool verifiedHere = verifiedConnection_ != 0 && connection == verifiedConnection_;
  // Holding the slot is not enough while another connection's session is live. Say 5 verified, its
  // control connection was lost and 8 took the slot while media still runs: 8 is no candidate, yet
  // it is a guest until it verifies. With nobody verified, the holder is no guest and may pair as
  // the first.
  const bool guest = candidate || (verifiedSessionLive() && !verifiedHere);
  auto refuseGuest = [&] {
    airPlayLog().error("[AirPlayControlHandler] branch=GUEST_REFUSED reason=unverified-connection method=%{public}s "
                       "routePathWithoutQuery=%{public}s candidate=%{bool}d",
                       method, route, candidate);
    respond(sessionOfAnotherConnection());
  };
  // Runs one pairing step and answers it. In both paths handlePairingResult() comes before
  // respond(), so the verified mark is already set when the phone reads the reply and sends its
  // next request.
  auto pairing = [&](const std::string& trigger, const PairingStep& step) {
    if (trigger == "pair-setup-pin") logPairSetupPinRequestBody(request);
    if (candidate) {
      AirPlayPairingSession::Result result = candidatePairingStep(connection, step);
      handlePairingResult(result, trigger, connection, true);
      respond(result.response);
      return;
    }
    // Skipped for a guest, so that its pairing attempt does not replace the health shown for the
    // live session.
    if (!guest) receiver_.reportHealth(AirPlayStreamHealth::pairing(), trigger);
    // A guest that holds the slot works on the session's own pairing here, unlike a candidate.
    // `guest` was settled before the step, so the result of the very step that verifies it is
    // still handled as quiet.
    AirPlayPairingSession::Result result = step(pairing_);
    handlePairingResult(result, trigger, connection, guest);
    respond(result.response);
  };
  // TEARDOWN is not in this list because its own branch below makes a stricter check, on the
  // connection and on the host.
  const bool changesSession = method == "SETUP" || method == "RECORD" || method == "SET_PARAMETER" ||
                              (method == "PUT" && route == "/setProperty");
  // No PIN over the phone's live picture, whoever asks: a phone that lost its
  // control connection comes back by pair-verify, which needs none.
  const bool pinOverMirror = method == "POST" && route == "/pair-pin-start" && receiver_.mirroring();
  // Three separate refusals. A candidate may neither pair by PIN nor change anything, SETUP
  // included. A guest in the slot is refused the same changes except SETUP, which goes on to the
  // receiver marked as unverified. A PIN start during mirroring is refused even to the verified
  // connection.
  if ((candidate && (pinStep || changesSession)) || (guest && method != "SETUP" && changesSession) || pinOverMirror) {
    // No PIN over a live session; its streams and settings are its own.
    refuseGuest();
    return;
  }

  // The first matching branch answers. OPTIONS, SETUP, RECORD, FLUSH, TEARDOWN and the two
  // parameter methods match on the method alone, whatever the path; the GET, POST and PUT routes
  // need the exact path without its query.
  if (method == "OPTIONS") {
    airPlayLog().info("[AirPlayControlHandler] branch=OPTIONS reason=capability-probe");
    respond({200,
             "OK",
             {{"Public",
               "ANNOUNCE, SETUP, RECORD, PAUSE, FLUSH, TEARDOWN, OPTIONS, GET_PARAMETER, SET_PARAMETER, GET, POST"}},
             {}});
  } else if (method == "GET" && route == "/info") {
    airPlayLog().info("[AirPlayControlHandler] branch=GET_INFO reason=receiver-info");
    respond(answerInfo(request));
  } else if (method == "GET" && route == "/server-info") {
    airPlayLog().info("[AirPlayControlHandler] branch=SERVER_INFO reason=http-airplay-info protocol=%{public}s",
                      request.protocolVersion);
    // The same answer as /info. answerInfo() picks the extra header from the request's protocol
    // version, not from the route.
    respond(answerInfo(request));
  } else if (method == "POST" && route == "/reverse") {
    airPlayLog().info("[AirPlayControlHandler] branch=REVERSE_EVENT_CHANNEL reason=ptth-upgrade upgrade=%{public}s "
                      "purpose=%{public}s connection=%{public}s",
                      headerOrNil(request, "Upgrade"), headerOrNil(request, "X-Apple-Purpose"),
                      headerOrNil(request, "Connection"));
    // The upgrade protocol the phone asked for is echoed back, with PTTH/1.0 when it named none.
    respond(
        AirPlayControlResponse::switchingProtocols({{"Connection", "Upgrade"},
                                                    {"Server", "AirPlay/220.68"},
                                                    {"Upgrade", request.headerValue("Upgrade").value_or("PTTH/1.0")}}));
  } else if (method == "POST" && route == "/pair-setup") {
    airPlayLog().info("[AirPlayControlHandler] branch=PAIR_SETUP bodyBytes=%ld", bodyBytes);
    // The lambda does not know whether it is given the session's pairing or a candidate's copy;
    // pairing() chooses. It captures the request by reference, which holds because the step runs
    // before handle() returns.
    pairing("pair-setup", [&](AirPlayPairingSession& session) { return session.handlePairSetup(request); });
  } else if (method == "POST" && route == "/pair-verify") {
    airPlayLog().info("[AirPlayControlHandler] branch=PAIR_VERIFY bodyBytes=%ld", bodyBytes);
    pairing("pair-verify", [&](AirPlayPairingSession& session) { return session.handlePairVerify(request); });
  } else if (method == "POST" && route == "/pair-pin-start") {
    airPlayLog().info("[AirPlayControlHandler] branch=PAIR_PIN_START reason=client-requested-pin-authentication "
                      "advertisedPassword=false bodyBytes=%ld",
                      bodyBytes);
    pairing("pair-pin-start", [&](AirPlayPairingSession& session) { return session.beginPinPairing(endpoint.host); });
  } else if (method == "POST" && route == "/pair-setup-pin") {
    airPlayLog().info("[AirPlayControlHandler] branch=PAIR_SETUP_PIN reason=client-requested-pin-srp "
                      "advertisedPassword=false bodyBytes=%ld",
                      bodyBytes);
    pairing("pair-setup-pin",
            [&](AirPlayPairingSession& session) { return session.handlePairSetupPin(request, endpoint.host); });
  } else if (method == "SETUP") {
    airPlayLog().info("[AirPlayControlHandler] branch=SETUP bodyBytes=%ld", bodyBytes);
    // The callback is handed over, so the receiver may answer after this call has returned, and
    // nothing further down may use it. verifiedHere goes along because a guest holding the slot
    // gets this far.
    receiver_.answerSetup(request, verifiedHere, std::move(respond));
  } else if (method == "RECORD") {
    airPlayLog().info("[AirPlayControlHandler] branch=RECORD reason=stream-start");
    // What the user sees changes only for the phone that verified.
    if (verifiedHere) receiver_.reportHealth(AirPlayStreamHealth::settingUp(), "record");
    // A sender that has not verified gets this same reply when no verified session is live; with
    // one live, it was refused above.
    respond({200, "OK", {{"Audio-Jack-Status", "connected; type=analog"}, {"Audio-Latency", "0"}}, {}});
  } else if (method == "GET_PARAMETER") {
    airPlayLog().info("[AirPlayControlHandler] branch=GET_PARAMETER reason=text-parameter-query");
    respond(answerGetParameter(request));
  } else if (method == "FLUSH") {
    airPlayLog().info("[AirPlayControlHandler] branch=FLUSH reason=audio-or-stream-reset rtpInfo=%{public}s",
                      headerOrNil(request, "RTP-Info"));
    // Acknowledged without a call to the receiver, so a FLUSH from a guest has no effect on the
    // live streams.
    respond(emptyOK());
  } else if (method == "SET_PARAMETER") {
    airPlayLog().info("[AirPlayControlHandler] branch=SET_PARAMETER bodyBytes=%ld reason=parameter-update", bodyBytes);
    respond(answerSetParameter(request));
  } else if (method == "POST" && route == "/feedback") {
    airPlayLog().info("[AirPlayControlHandler] branch=FEEDBACK reason=client-telemetry bodyBytes=%ld", bodyBytes);
    respond(emptyOK());
  } else if (method == "POST" && route == "/audioMode") {
    airPlayLog().info("[AirPlayControlHandler] branch=AUDIO_MODE reason=client-audio-mode bodyBytes=%ld", bodyBytes);
    receiver_.noteAudioMode(request);
    respond(emptyOK());
  } else if (method == "PUT" && route == "/setProperty") {
    airPlayLog().info(
        "[AirPlayControlHandler] branch=SET_PROPERTY reason=media-property-update routePath=%{public}s bodyBytes=%ld",
        routePath, bodyBytes);
    respond(answerSetProperty(request));
  } else if (method == "TEARDOWN") {
    // A connection without a host text cannot be made into a host and port, so it is carried by
    // its description, which then serves both the comparison and the log line.
    auto peer = endpoint.host.empty() ? NetworkEndpoint::other(endpoint.description())
                                      : NetworkEndpoint::hostPort(NetworkHost::fromText(endpoint.host), endpoint.port);
    // Only the connection that verified may end its session: other apps
    // and other hosts behind the same address share the phone's host.
    if (!verifiedHere || !AirPlayMirrorDataServer::endpoint(peer, receiver_.mediaClientHost())) {
      // Failing either test leads here: the connection is not the verified one, or its host does
      // not match the one the media streams were set up for.
      airPlayLog().error("[AirPlayControlHandler] branch=TEARDOWN_REJECTED reason=unexpected-peer endpoint=%{public}s",
                         peer.description());
      respond({400, "Bad Request", textErrorHeaders(),
               bytesFromString("The AirPlay session does not belong to this connection")});
    } else {
      airPlayLog().info("[AirPlayControlHandler] branch=TEARDOWN reason=sender-requested bodyBytes=%ld", bodyBytes);
      // answerTeardown() is evaluated first, so the receiver has been told to stop the streams
      // before the reply goes out.
      respond(answerTeardown(request));
    }
  } else {
    airPlayLog().error(
        "[AirPlayControlHandler] branch=UNSUPPORTED method=%{public}s path=%{public}s routePath=%{public}s "
        "routePathWithoutQuery=%{public}s",
        method, request.path, routePath, route);
    // A known path with the wrong method ends here too, for example GET /feedback.
    respond({404, "Not Found", textErrorHeaders(),
             bytesFromString("Unsupported AirPlay control request " + method + " " + route)});
  }
}

// controlConnection_ and pairing_ are left alone: the connection may still hold the slot, and
// resetPairing() is a separate call. With the verified number back at zero, verifiedSessionLive()
// is false and the slot holder is no longer a guest.
void AirPlayReceiverControlSession::sessionEnded() {
  verifiedConnection_ = 0;
  candidatePairings_.clear();
}

// If 5 verified and 8 then took the slot, the numbers differ and the answer is empty, although
// pairing_ is untouched. Once 8 verifies, handlePairingResult() makes them equal again.
std::optional<Bytes> AirPlayReceiverControlSession::verifiedSharedSecret() const {
  // The secret counts only on the control connection that verified it.
  if (verifiedConnection_ == 0 || verifiedConnection_ != controlConnection_) return std::nullopt;
  return pairing_.verifiedPairingSharedSecret();
}

bool AirPlayReceiverControlSession::verifiedSessionLive() const {
  if (verifiedConnection_ == 0) return false;
  // Running media alone keeps the session live, which protects a phone that lost its control
  // connection in the middle of a stream. With neither secret nor media, a leftover verified
  // number blocks nobody.
  return verifiedSharedSecret() || receiver_.mediaActive();
}

bool AirPlayReceiverControlSession::pinPairingInProgress() const {
  using Kind = AirPlayPairingSession::Phase::Kind;
  Kind kind = pairing_.phase().kind;
  // Both conditions are needed, a PIN flow and a phase between its start and its accepted proof.
  // Candidates' copies are not looked at, as candidates are refused PIN steps.
  return pairing_.hasPinFlow() &&
         (kind == Kind::pinStarted || kind == Kind::pinSetupChallenge || kind == Kind::pinProofAccepted);
}

// ---- Pairing steps

AirPlayPairingSession::Result AirPlayReceiverControlSession::candidatePairingStep(std::uint64_t connection,
                                                                                  const PairingStep& step) {
  // The copy knows the PIN-proved keys and nothing of the holder's secret,
  // so a failed attempt leaves the holder's pairing as it was.
  // Each candidate has its own, so that one's steps never break another's.
  auto found = candidatePairings_.find(connection);
  // Pairing takes several requests, so the copy made at a candidate's first step is found again at
  // its later ones and carries on from there.
  if (found == candidatePairings_.end()) {
    // Makes room before adding, so the map does not grow past the limit. The map is sorted by
    // connection number, so begin() is the lowest one. A candidate dropped this way starts again
    // from a fresh copy at its next step.
    while (candidatePairings_.size() >= AirPlayControlServer::maximumUnverifiedConnections)
      candidatePairings_.erase(candidatePairings_.begin());
    found = candidatePairings_.emplace(connection, pairing_).first;
    found->second.reset("candidate connection beside the verified session");
  }
  AirPlayPairingSession::Result result = step(found->second);
  if (result.phase.kind == AirPlayPairingSession::Phase::Kind::verified) {
    // The verified copy becomes the session's pairing. The other copies were taken from the
    // pairing it replaces, so they go as well, and `found` must not be used after the clear. A
    // step that does not verify leaves its copy in the map.
    pairing_ = std::move(found->second);
    candidatePairings_.clear();
  }
  return result;
}

void AirPlayReceiverControlSession::handlePairingResult(const AirPlayPairingSession::Result& result,
                                                        const std::string& trigger, std::uint64_t connection,
                                                        bool quiet) {
  int status = result.response.statusCode;
  airPlayLog().info("[AirPlayPairing] result trigger=%{public}s status=%ld phase=%{public}s message=%{public}s "
                    "visiblePINPresent=%{bool}d clearPIN=%{bool}d",
                    trigger, status, result.phase.diagnosticDescription(), result.message,
                    result.visiblePIN.has_value(), result.shouldClearVisiblePIN);
  if (status < 400) {
    airPlayLog().info("[AirPlayPairing] branch=OK trigger=%{public}s status=%ld", trigger, status);
  } else {
    airPlayLog().error("[AirPlayPairing] branch=ERROR trigger=%{public}s status=%ld reason=%{public}s", trigger, status,
                       result.message);
    // A quiet failure is still logged above, but raises no error for the user.
    if (!quiet) receiver_.reportError(result.message, trigger);
  }
  // The pair-verify secret counts only on the connection that verified it.
  if (result.phase.kind == AirPlayPairingSession::Phase::Kind::verified) {
    // This overwrites an earlier number, so the connection that had verified before loses its
    // rights. A candidate that verifies is not yet the slot holder: verifiedSharedSecret() stays
    // empty until clientReady() names it.
    verifiedConnection_ = connection;
    receiver_.markClientVerified(connection);
  }
  // Marks the connection only when the step succeeded and produced a PIN to show, so a failed PIN
  // start does not count as waiting for one.
  if (status < 400 && result.visiblePIN) receiver_.markClientAwaitingPIN(connection);
  // A refused guest shows nothing, but may take away the PIN it had shown.
  if (quiet && status >= 400 && !result.shouldClearVisiblePIN) return;
  // Quiet results still come through when the step succeeded, or when it failed but asks for the
  // shown PIN to be cleared.
  receiver_.showPairingStep(result, trigger);
}

// Describes the body by its key names, its method and the sizes of its data fields. Key, proof and
// tag bytes stay out of the log, and the user is noted merely as present or not.
void AirPlayReceiverControlSession::logPairSetupPinRequestBody(const AirPlayControlRequest& request) const {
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
  // A missing field and one that is not data both count as 0 bytes, so a 0 in the log does not
  // tell the two apart.
  auto dataBytes = [&](const char* key) -> long {
    const PlistValue* value = parsed->find(key);
    const Bytes* data = value ? value->asData() : nullptr;
    return data ? static_cast<long>(data->size()) : 0;
  };
  const PlistValue* method = parsed->find("method");
  const std::string* methodText = method ? method->asString() : nullptr;
  airPlayLog().info(
      "[AirPlayPairing] pair-setup-pin plistKeys=%{public}s method=%{public}s userPresent=%{bool}d pkBytes=%ld "
      "proofBytes=%ld epkBytes=%ld authTagBytes=%ld",
      joined(sortedKeys(*root), ","), methodText ? *methodText : std::string("nil"), parsed->find("user") != nullptr,
      dataBytes("pk"), dataBytes("proof"), dataBytes("epk"), dataBytes("authTag"));
}

}  // namespace velmora
