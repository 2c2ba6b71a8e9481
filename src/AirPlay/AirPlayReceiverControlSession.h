#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "AirPlay/AirPlayBonjourPublisher.h"
#include "AirPlay/AirPlayControlRequest.h"
#include "AirPlay/AirPlayControlResponse.h"
#include "AirPlay/AirPlayControlServer.h"
#include "AirPlay/AirPlayPairingSession.h"
#include "AirPlay/AirPlayReceiverDisplayConfiguration.h"
#include "AirPlay/AirPlayStreamHealth.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Network/NetworkEndpoint.h"
#include "Platform/Queues/TimeSource.h"

namespace velmora {

// The control channel of a receiver session: the route table of the phone's
// requests, which connection holds the control slot and which one verified,
// the pairing of the session and of a candidate connection beside it, and
// the answers that need no stream: receiver information, the text
// parameters (the phone's volume) and the media properties, and what a
// TEARDOWN ends. A
// connection other than the verified one is a guest: it may ask and pair,
// but changes nothing the session keeps. Session queue only, but for the
// receiver's public key.
class AirPlayReceiverControlSession {
 public:
  using Endpoint = AirPlayControlServer::Endpoint;
  using Respond = AirPlayControlServer::Respond;

  struct ReceiverDescription {
    AirPlayBonjourPublisher::Configuration configuration;
    int maximumFPS = 0;
    AirPlayReceiverDisplayConfiguration display;
  };

  // The receiver the session routes to and tells what it decided; every
  // call on the session queue. It owns the session and outlives it.
  class Receiver {
   public:
    virtual ~Receiver() = default;
    // Whether the mirror or audio stream or the timing listener runs.
    virtual bool mediaActive() const = 0;
    // A mirror connection that proved the session's key streams.
    virtual bool mirroring() const = 0;
    // The host the running media streams were set up for.
    virtual std::optional<NetworkHost> mediaClientHost() const = 0;
    // What receiver information describes: the advertised configuration
    // and what the receiver offers now.
    virtual ReceiverDescription describeReceiver() const = 0;
    // Receiver information went out offering this display and frame rate.
    virtual void receiverInfoAnswered(const AirPlayReceiverDisplayConfiguration& display, int maximumFPS) = 0;
    // A media property the phone set, in the words the user sees.
    virtual void showMediaPlaybackStatus(const std::string& text) = 0;
    // The receiver's answer to SETUP.
    virtual void answerSetup(const AirPlayControlRequest& request, bool fromVerifiedConnection, Respond respond) = 0;
    // What a TEARDOWN ends: the whole session, or one of its streams.
    virtual void tearDownSession(const std::string& reason) = 0;
    virtual void tearDownAudioStream(const std::string& reason) = 0;
    virtual void tearDownMirrorStream(const std::string& reason) = 0;
    virtual void noteAudioMode(const AirPlayControlRequest& request) = 0;
    // The control server's marks: the connection verified, or waits for its PIN.
    virtual void markClientVerified(std::uint64_t connection) = 0;
    virtual void markClientAwaitingPIN(std::uint64_t connection) = 0;
    // A candidate asks for an unverified holder's slot to pair with a PIN.
    virtual bool claimControlSlot(std::uint64_t connection) = 0;
    // A pairing step the user sees.
    virtual void showPairingStep(const AirPlayPairingSession::Result& result, const std::string& trigger) = 0;
    // The logged health and error publications of the receiver.
    virtual void reportHealth(const AirPlayStreamHealth& health, const std::string& trigger) = 0;
    virtual void reportError(const std::string& message, const std::string& trigger) = 0;
  };

  AirPlayReceiverControlSession(AirPlayPairingSession::PinGenerator pinGenerator, std::shared_ptr<TimeSource> time,
                                Receiver& receiver);
  AirPlayReceiverControlSession(const AirPlayReceiverControlSession&) = delete;
  AirPlayReceiverControlSession& operator=(const AirPlayReceiverControlSession&) = delete;

  // Connection `connection` took the control slot.
  void clientReady(std::uint64_t connection) { controlConnection_ = connection; }
  void handle(const AirPlayControlRequest& request, const Endpoint& endpoint, Respond respond);

  void resetPairing(const std::string& reason) { pairing_.reset(reason); }
  // The session has ended: no connection holds it any more.
  void sessionEnded();

  // The pair-verify secret, only while the connection that verified holds the slot.
  std::optional<Bytes> verifiedSharedSecret() const;
  // A connection verified, and its session holds a secret or runs media.
  bool verifiedSessionLive() const;
  // A PIN flow still under way, which outlives the loss of its connection.
  bool pinPairingInProgress() const;
  const AirPlayPairingSession& pairing() const { return pairing_; }
  // The receiver's identity, shared by every pairing of the session. It never
  // changes, so the advertisement may read it on the main thread while a
  // candidate's pairing replaces the session's on the queue.
  const Bytes& receiverPublicKey() const { return receiverPublicKey_; }

 private:
  using PairingStep = std::function<AirPlayPairingSession::Result(AirPlayPairingSession&)>;
  // `quiet`: a refusal from a connection beside a live session, which the
  // user is not shown.
  void handlePairingResult(const AirPlayPairingSession::Result& result, const std::string& trigger,
                           std::uint64_t connection, bool quiet);
  // A pairing step of a candidate beside the verified holder, on its own
  // copy of the pairing state; the copy is the session's once it verified.
  AirPlayPairingSession::Result candidatePairingStep(std::uint64_t connection, const PairingStep& step);
  void logPairSetupPinRequestBody(const AirPlayControlRequest& request) const;

  // The answers of the session itself.
  AirPlayControlResponse answerInfo(const AirPlayControlRequest& request);
  void logInfoRequestBody(const AirPlayControlRequest& request) const;
  AirPlayControlResponse answerGetParameter(const AirPlayControlRequest& request) const;
  AirPlayControlResponse answerSetParameter(const AirPlayControlRequest& request);
  AirPlayControlResponse answerSetProperty(const AirPlayControlRequest& request);
  AirPlayControlResponse answerTeardown(const AirPlayControlRequest& request);

  Receiver& receiver_;
  AirPlayPairingSession pairing_;
  const Bytes receiverPublicKey_;
  // The pairings of candidate connections, by their numbers; as many as the
  // server lets wait, the newest kept.
  std::map<std::uint64_t, AirPlayPairingSession> candidatePairings_;
  // The number of the connection holding the control slot, so that a
  // pairing is tied to the one it was made on.
  std::uint64_t controlConnection_ = 0;
  std::uint64_t verifiedConnection_ = 0;
  // The phone's volume as it last set it, which it may ask back.
  double volumeDecibels_ = 0;
};

}  // namespace velmora
