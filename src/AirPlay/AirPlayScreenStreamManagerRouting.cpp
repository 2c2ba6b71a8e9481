// The route table of the control channel and the short control trace.
#include <chrono>

#include "AirPlay/AirPlayScreenStreamManager.h"
#include "AirPlay/AirPlayLog.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

const std::map<std::string, std::string>& textErrorHeaders() {
  static const std::map<std::string, std::string> headers{{"Content-Type", "text/plain; charset=utf-8"}};
  return headers;
}

AirPlayControlResponse emptyOK() { return {200, "OK", {}, {}}; }

std::string headerOrNil(const AirPlayControlRequest& request, std::string_view name) {
  return request.headerValue(name).value_or("nil");
}

AirPlayControlResponse sessionOfAnotherConnection() {
  return {470, "Client Authentication Failure", textErrorHeaders(),
          bytesFromString("The AirPlay session belongs to a verified connection")};
}

}  // namespace

void AirPlayScreenStreamManager::handleControlRequest(const AirPlayControlRequest& request, const Endpoint& endpoint,
                                                      Respond respond) {
  const std::string routePath = request.routePath();
  const std::string route = request.routePathWithoutQuery();
  const std::string& method = request.method;
  const auto bodyBytes = static_cast<long>(request.body.size());
  airPlayLog().info(
      "[AirPlayControlHandler] method=%{public}s path=%{public}s routePath=%{public}s "
      "routePathWithoutQuery=%{public}s cseq=%{public}s bodyBytes=%ld headers=%{public}s",
      method, request.path, routePath, route, headerOrNil(request, "CSeq"), bodyBytes, request.sanitizedHeadersForLog());
  // Whoever connects next to a verified session is a guest until it has
  // verified itself: it may ask and pair, but what it sends changes nothing
  // the session keeps or the user sees. A candidate (beside the holder) may
  // ask and pair-verify, no more.
  const std::uint64_t connection = endpoint.connection;
  const bool candidate = connection != controlConnectionGeneration_;
  const bool verifiedHere = verifiedConnectionGeneration_ != 0 && connection == verifiedConnectionGeneration_;
  const bool guest = candidate || (verifiedSessionLive() && !verifiedHere);
  auto refuseGuest = [&] {
    airPlayLog().error("[AirPlayControlHandler] branch=GUEST_REFUSED reason=unverified-connection method=%{public}s "
                       "routePathWithoutQuery=%{public}s candidate=%{bool}d",
                       method, route, candidate);
    respond(sessionOfAnotherConnection());
  };
  using PairingStep = std::function<AirPlayPairingSession::Result(AirPlayPairingSession&)>;
  auto pairing = [&](const std::string& trigger, const PairingStep& step) {
    if (trigger == "pair-setup-pin") logPairSetupPinRequestBody(request);
    if (candidate) {
      AirPlayPairingSession::Result result = candidatePairingStep(connection, step);
      handlePairingResult(result, trigger, connection, true);
      respond(result.response);
      return;
    }
    if (!guest) publishHealth(AirPlayStreamHealth::pairing(), trigger);
    AirPlayPairingSession::Result result = step(pairingSession_);
    handlePairingResult(result, trigger, connection, guest);
    respond(result.response);
  };
  const bool pinStep = method == "POST" && (route == "/pair-pin-start" || route == "/pair-setup-pin");
  const bool changesSession = method == "SETUP" || method == "RECORD" || method == "SET_PARAMETER" ||
                              (method == "PUT" && route == "/setProperty");
  if ((candidate && (pinStep || changesSession)) || (guest && method != "SETUP" && changesSession)) {
    // No PIN over a live session; its streams and settings are its own.
    refuseGuest();
    return;
  }

  if (method == "OPTIONS") {
    airPlayLog().info("[AirPlayControlHandler] branch=OPTIONS reason=capability-probe");
    respond({200,
             "OK",
             {{"Public",
               "ANNOUNCE, SETUP, RECORD, PAUSE, FLUSH, TEARDOWN, OPTIONS, GET_PARAMETER, SET_PARAMETER, GET, POST"}},
             {}});
  } else if (method == "GET" && route == "/info") {
    airPlayLog().info("[AirPlayControlHandler] branch=GET_INFO reason=receiver-info");
    logInfoRequestBody(request);
    respond(receiverInfoResponse(request));
  } else if (method == "GET" && route == "/server-info") {
    airPlayLog().info("[AirPlayControlHandler] branch=SERVER_INFO reason=http-airplay-info protocol=%{public}s",
                      request.protocolVersion);
    logInfoRequestBody(request);
    respond(receiverInfoResponse(request));
  } else if (method == "POST" && route == "/reverse") {
    airPlayLog().info("[AirPlayControlHandler] branch=REVERSE_EVENT_CHANNEL reason=ptth-upgrade upgrade=%{public}s "
                      "purpose=%{public}s connection=%{public}s",
                      headerOrNil(request, "Upgrade"), headerOrNil(request, "X-Apple-Purpose"),
                      headerOrNil(request, "Connection"));
    respond(AirPlayControlResponse::switchingProtocols({{"Connection", "Upgrade"},
                                                        {"Server", "AirPlay/220.68"},
                                                        {"Upgrade", request.headerValue("Upgrade").value_or("PTTH/1.0")}}));
  } else if (method == "POST" && route == "/pair-setup") {
    airPlayLog().info("[AirPlayControlHandler] branch=PAIR_SETUP bodyBytes=%ld", bodyBytes);
    pairing("pair-setup", [&](AirPlayPairingSession& session) { return session.handlePairSetup(request); });
  } else if (method == "POST" && route == "/pair-verify") {
    airPlayLog().info("[AirPlayControlHandler] branch=PAIR_VERIFY bodyBytes=%ld", bodyBytes);
    pairing("pair-verify", [&](AirPlayPairingSession& session) { return session.handlePairVerify(request); });
  } else if (method == "POST" && route == "/pair-pin-start") {
    airPlayLog().info("[AirPlayControlHandler] branch=PAIR_PIN_START reason=client-requested-pin-authentication "
                      "advertisedPassword=false bodyBytes=%ld",
                      bodyBytes);
    pairing("pair-pin-start", [&](AirPlayPairingSession& session) { return session.beginPinPairing(); });
  } else if (method == "POST" && route == "/pair-setup-pin") {
    airPlayLog().info("[AirPlayControlHandler] branch=PAIR_SETUP_PIN reason=client-requested-pin-srp "
                      "advertisedPassword=false bodyBytes=%ld",
                      bodyBytes);
    pairing("pair-setup-pin", [&](AirPlayPairingSession& session) { return session.handlePairSetupPin(request); });
  } else if (method == "SETUP") {
    airPlayLog().info("[AirPlayControlHandler] branch=SETUP bodyBytes=%ld", bodyBytes);
    handleSetupRequest(request, verifiedHere, std::move(respond));
  } else if (method == "RECORD") {
    airPlayLog().info("[AirPlayControlHandler] branch=RECORD reason=stream-start");
    publishHealth(AirPlayStreamHealth::settingUp(), "record");
    respond({200, "OK", {{"Audio-Jack-Status", "connected; type=analog"}, {"Audio-Latency", "0"}}, {}});
  } else if (method == "GET_PARAMETER") {
    airPlayLog().info("[AirPlayControlHandler] branch=GET_PARAMETER reason=text-parameter-query");
    respond(handleGetParameterRequest(request));
  } else if (method == "FLUSH") {
    airPlayLog().info("[AirPlayControlHandler] branch=FLUSH reason=audio-or-stream-reset rtpInfo=%{public}s",
                      headerOrNil(request, "RTP-Info"));
    respond(emptyOK());
  } else if (method == "SET_PARAMETER") {
    airPlayLog().info("[AirPlayControlHandler] branch=SET_PARAMETER bodyBytes=%ld reason=parameter-update", bodyBytes);
    respond(handleSetParameterRequest(request));
  } else if (method == "POST" && route == "/feedback") {
    airPlayLog().info("[AirPlayControlHandler] branch=FEEDBACK reason=client-telemetry bodyBytes=%ld", bodyBytes);
    respond(emptyOK());
  } else if (method == "POST" && route == "/audioMode") {
    airPlayLog().info("[AirPlayControlHandler] branch=AUDIO_MODE reason=client-audio-mode bodyBytes=%ld", bodyBytes);
    logAudioModeRequestBody(request);
    respond(emptyOK());
  } else if (method == "PUT" && route == "/setProperty") {
    airPlayLog().info(
        "[AirPlayControlHandler] branch=SET_PROPERTY reason=media-property-update routePath=%{public}s bodyBytes=%ld",
        routePath, bodyBytes);
    respond(handleSetPropertyRequest(request));
  } else if (method == "TEARDOWN") {
    auto peer = endpoint.host.empty()
                          ? NetworkEndpoint::other(endpoint.description())
                          : NetworkEndpoint::hostPort(NetworkHost::fromText(endpoint.host), endpoint.port);
    // Only the connection that verified may end its session: other apps
    // and other hosts behind the same address share the phone's host.
    if (!verifiedHere || !AirPlayScreenStreamManager::endpoint(peer, activeMediaClientHost_)) {
      airPlayLog().error("[AirPlayControlHandler] branch=TEARDOWN_REJECTED reason=unexpected-peer endpoint=%{public}s",
                         peer.description());
      respond({400, "Bad Request", textErrorHeaders(),
               bytesFromString("The AirPlay session does not belong to this connection")});
    } else {
      airPlayLog().info("[AirPlayControlHandler] branch=TEARDOWN reason=sender-requested bodyBytes=%ld", bodyBytes);
      respond(handleTeardownRequest(request));
    }
  } else {
    airPlayLog().error(
        "[AirPlayControlHandler] branch=UNSUPPORTED method=%{public}s path=%{public}s routePath=%{public}s "
        "routePathWithoutQuery=%{public}s",
        method, request.path, routePath, route);
    respond({404, "Not Found", textErrorHeaders(),
             bytesFromString("Unsupported AirPlay control request " + method + " " + route)});
  }
}

bool AirPlayScreenStreamManager::verifiedSessionLive() const {
  if (verifiedConnectionGeneration_ == 0) return false;
  return verifiedSharedSecret() || video_->hasServer() || audio_->hasSink() || activeTimingPort_;
}

void AirPlayScreenStreamManager::recordControlTrace(const std::string& message) {
  double seconds =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string line = formatLogMessage("%.3f ", {seconds}) + message;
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
