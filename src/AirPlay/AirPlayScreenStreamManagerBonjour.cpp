// When the receiver is visible on the network: publication once the
// control listener is ready, refreshes, republication after a stop, and the
// advertised display.
#include "AirPlay/AirPlayScreenStreamManager.h"
#include "Platform/MissingServiceText.h"
#include "Platform/UserDefaults.h"
#include "Shared/EasyAirPlayQuality.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

const Logger& airPlayLog() { return VelmoraLogger::airPlay(); }

std::string uuidText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper().toStdString(); }

std::string textOrNil(const std::optional<std::string>& text) { return text.value_or("nil"); }

std::string portOrNil(std::optional<std::uint16_t> port) {
  return port ? std::to_string(*port) : std::string("nil");
}

}  // namespace

int AirPlayScreenStreamManager::currentAdvertisedMaximumFPS() const {
  airPlayLog().info("[AirPlayInfo] maxFPS decision branch=FIXED_POLICY advertised=%ld", 60);
  return 60;
}

AirPlayReceiverDisplayConfiguration AirPlayScreenStreamManager::currentAdvertisedDisplayConfiguration() const {
  return AirPlayReceiverDisplayConfiguration::fromStoredQuality(defaults_.object(EasyAirPlayQuality::defaultsKey));
}

AirPlayBonjourPublisher::Configuration AirPlayScreenStreamManager::makeReceiverConfiguration(
    std::uint16_t controlPort) const {
  AirPlayBonjourPublisher::Configuration configuration;
  configuration.serviceName = AirPlayBonjourPublisher::Configuration::defaultServiceName();
  configuration.controlPort = controlPort;
  configuration.publicKeyHex = pairingSession_.receiverPublicKeyHex();
  configuration.persistentIdentifier = AirPlayBonjourPublisher::Configuration::persistentUUIDString();
  configuration.deviceID = AirPlayBonjourPublisher::Configuration::persistentDeviceID();
  configuration.supportsScreenMultiCodec = currentAdvertisedDisplayConfiguration().quality == "high";
  return configuration;
}

void AirPlayScreenStreamManager::setReceiverConfigurationOnMain(
    std::optional<AirPlayBonjourPublisher::Configuration> configuration) {
  std::lock_guard lock(receiverConfigurationSnapshotMutex_);
  receiverConfigurationSnapshot_ = std::move(configuration);
}

void AirPlayScreenStreamManager::startBonjourPublisher(std::uint16_t controlPort) {
  onMain([controlPort](AirPlayScreenStreamManager& self) {
    self.startBonjourPublisherOnMain(controlPort, "control listener ready");
  });
}

void AirPlayScreenStreamManager::startBonjourPublisherOnMain(std::uint16_t controlPort, const std::string& trigger) {
  if (bonjourPublisher_) {
    // A publisher still announcing a listener that has since been replaced
    // (the old one failed) is refreshed onto the new port; one that is
    // stopping republishes by itself once its services have stopped.
    std::optional<std::uint16_t> publishedPort;
    {
      std::lock_guard lock(receiverConfigurationSnapshotMutex_);
      if (receiverConfigurationSnapshot_) publishedPort = receiverConfigurationSnapshot_->controlPort;
    }
    if (!bonjourStopRequested_ && publishedPort && *publishedPort != controlPort) {
      refreshBonjourAdvertisementOnMain("control port changed after " + trigger);
      return;
    }
    airPlayLog().info("[AirPlayManager] Bonjour start skipped reason=already-present trigger=%{public}s", trigger);
    return;
  }
  auto display = currentAdvertisedDisplayConfiguration();
  std::weak_ptr<AirPlayScreenStreamManager> weak = weak_from_this();
  bonjourPublisher_ = options_.bonjourPublisherFactory([weak](const AirPlayBonjourPublisher::Event& event) {
    if (auto self = weak.lock()) self->handleBonjourEvent(event);
  });
  bonjourPublisherID_ = bonjourPublisher_->identifier();
  bonjourStopRequested_ = false;
  bonjourWaitingForAvahi_ = false;
  auto configuration = makeReceiverConfiguration(controlPort);
  setReceiverConfigurationOnMain(configuration);
  airPlayLog().info(
      "[AirPlayManager] Bonjour start branch=PUBLISH trigger=%{public}s serviceName=%{public}s port=%hu "
      "display=%{public}s screenMultiCodec=%{bool}d",
      trigger, configuration.serviceName, controlPort, display.diagnosticDescription(),
      configuration.supportsScreenMultiCodec);
  bonjourPublisher_->start(configuration);
  assign(isAdvertising_, true, &AirPlayScreenStreamManager::isAdvertisingChanged);
  assign(streamHealth_, AirPlayStreamHealth::advertising(), &AirPlayScreenStreamManager::streamHealthChanged);
  assign(statusMessage_, "AirPlay advertising as " + configuration.serviceName,
         &AirPlayScreenStreamManager::statusMessageChanged);
}

void AirPlayScreenStreamManager::handleBonjourEvent(const AirPlayBonjourPublisher::Event& event) {
  using Event = AirPlayBonjourPublisher::Event;
  if (auto* requested = std::get_if<Event::PublishRequested>(&event.value)) {
    std::string keys;
    for (std::size_t i = 0; i < requested->txtKeys.size(); ++i) keys += (i ? "," : "") + requested->txtKeys[i];
    airPlayLog().info(
        "[AirPlayManager] Bonjour publish requested type=%{public}s name=%{public}s port=%hu txtKeys=%{public}s",
        requested->type, requested->name, requested->port, keys);
  } else if (auto* published = std::get_if<Event::DidPublish>(&event.value)) {
    airPlayLog().info("[AirPlayManager] Bonjour did publish type=%{public}s name=%{public}s port=%ld", published->type,
                      published->name, published->port);
    // A publication that had to wait for Avahi is visible again.
    if (std::exchange(bonjourWaitingForAvahi_, false)) {
      std::string serviceName = published->name;
      {
        std::lock_guard lock(receiverConfigurationSnapshotMutex_);
        if (receiverConfigurationSnapshot_) serviceName = receiverConfigurationSnapshot_->serviceName;
      }
      assign(isAdvertising_, true, &AirPlayScreenStreamManager::isAdvertisingChanged);
      assign(lastError_, std::optional<std::string>(), &AirPlayScreenStreamManager::lastErrorChanged);
      assign(statusMessage_, "AirPlay advertising as " + serviceName, &AirPlayScreenStreamManager::statusMessageChanged);
    }
    publishHealth(AirPlayStreamHealth::waitingForPhone(), "Bonjour published " + published->type);
  } else if (auto* refused = std::get_if<Event::DidNotPublish>(&event.value)) {
    // The publisher's line keeps Avahi's detail; the user reads what to do.
    if (refused->daemonMissing) {
      bonjourWaitingForAvahi_ = true;
      publishError(MissingServiceText::avahi, "Bonjour did not publish");
    } else {
      publishError("AirPlay could not be announced on this network, so the iPhone cannot find Velmora.",
                   "Bonjour did not publish");
    }
    // The receiver is no longer visible, so that a later ensureAdvertising
    // republishes instead of taking it for advertised.
    assign(isAdvertising_, false, &AirPlayScreenStreamManager::isAdvertisingChanged);
  } else if (auto* stopped = std::get_if<Event::DidStop>(&event.value)) {
    completeBonjourStopAndRepublishIfNeeded(stopped->type, stopped->name, stopped->publisherID,
                                            stopped->remainingServices);
  }
}

void AirPlayScreenStreamManager::refreshBonjourAdvertisement(const std::string& reason) {
  onMain([reason](AirPlayScreenStreamManager& self) { self.refreshBonjourAdvertisementOnMain(reason); });
}

void AirPlayScreenStreamManager::refreshBonjourAdvertisementOnMain(const std::string& reason) {
  if (!controlPort_) {
    airPlayLog().info(
        "[AirPlayManager] Bonjour refresh skipped branch=NO_CONTROL_PORT reason=%{public}s publisherPresent=%{bool}d "
        "isAdvertising=%{bool}d",
        reason, bonjourPublisher_ != nullptr, isAdvertising_);
    return;
  }
  std::uint16_t port = *controlPort_;
  if (!controlServerPresentOnMain_) {
    airPlayLog().info(
        "[AirPlayManager] Bonjour refresh skipped branch=NO_CONTROL_SERVER reason=%{public}s controlPort=%hu "
        "publisherPresent=%{bool}d",
        reason, port, bonjourPublisher_ != nullptr);
    return;
  }
  airPlayLog().info(
      "[AirPlayManager] Bonjour refresh branch=STOP_THEN_REPUBLISH reason=%{public}s controlPort=%hu "
      "publisherPresent=%{bool}d isAdvertising=%{bool}d",
      reason, port, bonjourPublisher_ != nullptr, isAdvertising_);
  shouldAdvertise_ = true;
  assign(isAdvertising_, false, &AirPlayScreenStreamManager::isAdvertisingChanged);
  assign(statusMessage_, "AirPlay refreshing advertisement",
         &AirPlayScreenStreamManager::statusMessageChanged);
  assign(streamHealth_, AirPlayStreamHealth::advertising(), &AirPlayScreenStreamManager::streamHealthChanged);
  if (bonjourPublisher_) {
    pendingBonjourRepublishReason_ = reason;
    pendingBonjourRepublishControlPort_ = port;
    auto publisher = bonjourPublisher_;
    bool stopRequested = publisher->stop();
    bonjourStopRequested_ = true;
    airPlayLog().info(
        "[AirPlayManager] Bonjour refresh branch=WAIT_FOR_STOP reason=%{public}s stopRequested=%{bool}d "
        "publisherID=%{public}s",
        reason, stopRequested, uuidText(publisher->identifier()));
    if (!stopRequested) completeBonjourStopAndRepublishIfNeeded("none", "no-services", publisher->identifier(), 0);
  } else {
    airPlayLog().info(
        "[AirPlayManager] Bonjour refresh branch=NO_EXISTING_PUBLISHER_START reason=%{public}s controlPort=%hu", reason,
        port);
    startBonjourPublisherOnMain(port, "refresh without publisher after " + reason);
  }
}

void AirPlayScreenStreamManager::completeBonjourStopAndRepublishIfNeeded(const std::string& type,
                                                                         const std::string& name,
                                                                         const QUuid& publisherID,
                                                                         int remainingServices) {
  bool current = bonjourPublisherID_ && *bonjourPublisherID_ == publisherID;
  airPlayLog().info(
      "[AirPlayManager] Bonjour stopped type=%{public}s name=%{public}s remainingServices=%ld currentPublisher=%{bool}d "
      "shouldAdvertise=%{bool}d controlServerPresent=%{bool}d",
      type, name, remainingServices, current, shouldAdvertise_, controlServerPresentOnMain_);
  if (!current) {
    airPlayLog().info("[AirPlayManager] Bonjour stop ignored branch=STALE_PUBLISHER type=%{public}s name=%{public}s",
                      type, name);
    return;
  }
  if (remainingServices > 0) {
    airPlayLog().info("[AirPlayManager] Bonjour stop ignored branch=PARTIAL_STOP type=%{public}s remainingServices=%ld",
                      type, remainingServices);
    return;
  }
  onMain([type, name](AirPlayScreenStreamManager& self) { self.restartBonjourAfterStopOnMain(type, name); });
}

void AirPlayScreenStreamManager::restartBonjourAfterStopOnMain(const std::string& type, const std::string& name) {
  assign(isAdvertising_, false, &AirPlayScreenStreamManager::isAdvertisingChanged);
  bonjourPublisher_.reset();
  bonjourPublisherID_.reset();
  bonjourStopRequested_ = false;
  bonjourWaitingForAvahi_ = false;
  setReceiverConfigurationOnMain(std::nullopt);
  auto pendingReason = std::exchange(pendingBonjourRepublishReason_, std::nullopt);
  auto pendingPort = std::exchange(pendingBonjourRepublishControlPort_, std::nullopt);
  if (!shouldAdvertise_) {
    airPlayLog().info("[AirPlayManager] Bonjour restart skipped branch=INTENTIONAL_STOP type=%{public}s name=%{public}s",
                      type, name);
    return;
  }
  auto port = pendingPort ? pendingPort : controlPort_;
  if (!controlServerPresentOnMain_ || !port) {
    airPlayLog().error(
        "[AirPlayManager] Bonjour restart skipped branch=NO_CONTROL_LISTENER type=%{public}s pendingReason=%{public}s "
        "controlPort=%{public}s",
        type, textOrNil(pendingReason), portOrNil(port));
    assign(statusMessage_, "AirPlay advertisement stopped", &AirPlayScreenStreamManager::statusMessageChanged);
    assign(streamHealth_, AirPlayStreamHealth::disconnected("AirPlay advertisement stopped"),
           &AirPlayScreenStreamManager::streamHealthChanged);
    return;
  }
  std::string branch = pendingReason ? "PENDING_REPUBLISH" : "AUTO_REPUBLISH";
  std::string trigger = pendingReason ? "Bonjour stopped after " + *pendingReason : "Bonjour stopped " + type;
  airPlayLog().info(
      "[AirPlayManager] Bonjour restart branch=%{public}s type=%{public}s name=%{public}s controlPort=%hu "
      "pendingReason=%{public}s",
      branch, type, name, *port, textOrNil(pendingReason));
  assign(statusMessage_, "AirPlay restarting advertisement",
         &AirPlayScreenStreamManager::statusMessageChanged);
  assign(streamHealth_, AirPlayStreamHealth::advertising(), &AirPlayScreenStreamManager::streamHealthChanged);
  startBonjourPublisherOnMain(*port, trigger);
}

void AirPlayScreenStreamManager::stopBonjourForShutdownOnMain() {
  shouldAdvertise_ = false;
  pendingBonjourRepublishReason_.reset();
  pendingBonjourRepublishControlPort_.reset();
  if (bonjourPublisher_) {
    std::string id = uuidText(bonjourPublisher_->identifier());
    airPlayLog().info("[AirPlayManager] stop branch=STOP_BONJOUR_ASYNC publisherID=%{public}s", id);
    bool stopping = bonjourPublisher_->stop();
    bonjourStopRequested_ = true;
    if (!stopping) {
      airPlayLog().info("[AirPlayManager] stop branch=CLEAR_EMPTY_BONJOUR_PUBLISHER publisherID=%{public}s", id);
      bonjourPublisher_.reset();
      bonjourPublisherID_.reset();
      bonjourStopRequested_ = false;
      setReceiverConfigurationOnMain(std::nullopt);
    }
  } else {
    airPlayLog().info("[AirPlayManager] stop branch=NO_BONJOUR_PUBLISHER");
    setReceiverConfigurationOnMain(std::nullopt);
  }
}

void AirPlayScreenStreamManager::ensureAdvertising(const std::string& source) {
  airPlayLog().info("[AirPlayManager] ensure advertising requested source=%{public}s", source);
  startTimers();
  onQueue([source](AirPlayScreenStreamManager& self) {
    self.onMain([](AirPlayScreenStreamManager& main) { main.shouldAdvertise_ = true; });
    if (!self.controlServer_) {
      airPlayLog().info("[AirPlayManager] ensure advertising branch=START_LISTENER source=%{public}s", source);
      self.start();
      return;
    }
    self.onMain([source](AirPlayScreenStreamManager& main) {
      airPlayLog().info(
          "[AirPlayManager] ensure advertising check source=%{public}s publisherPresent=%{bool}d isAdvertising=%{bool}d "
          "controlPort=%{public}s",
          source, main.bonjourPublisher_ != nullptr, main.isAdvertising_, portOrNil(main.controlPort_));
      if (main.isAdvertising_ && main.bonjourPublisher_) {
        airPlayLog().info("[AirPlayManager] ensure advertising skipped source=%{public}s reason=already-advertising",
                          source);
        return;
      }
      // Republishing would only restart the publisher's back-off.
      if (main.bonjourWaitingForAvahi_ && main.bonjourPublisher_) return;
      main.refreshBonjourAdvertisementOnMain("ensure advertising " + source);
    });
  });
}

void AirPlayScreenStreamManager::refreshAdvertisement(const std::string& source) {
  airPlayLog().info("[AirPlayManager] manual Bonjour refresh requested source=%{public}s", source);
  startTimers();
  onQueue([source](AirPlayScreenStreamManager& self) {
    self.onMain([](AirPlayScreenStreamManager& main) { main.shouldAdvertise_ = true; });
    if (self.controlServer_) {
      self.refreshBonjourAdvertisement("manual refresh " + source);
    } else {
      airPlayLog().info("[AirPlayManager] manual Bonjour refresh branch=START_LISTENER source=%{public}s", source);
      self.start();
    }
  });
}

void AirPlayScreenStreamManager::refreshAdvertisedReceiverInfoPreferences(const std::string& source) {
  int maximumFPS = currentAdvertisedMaximumFPS();
  auto display = currentAdvertisedDisplayConfiguration();
  std::optional<bool> previous;
  {
    std::lock_guard lock(receiverConfigurationSnapshotMutex_);
    if (receiverConfigurationSnapshot_) previous = receiverConfigurationSnapshot_->supportsScreenMultiCodec;
  }
  bool next = display.quality == "high";
  onMain([maximumFPS, display](AirPlayScreenStreamManager& self) {
    self.assign(self.advertisedMaximumFPS_, maximumFPS, &AirPlayScreenStreamManager::advertisedMaximumFPSChanged);
    self.assign(self.advertisedDisplaySize_, QSizeF(display.width, display.height),
                &AirPlayScreenStreamManager::advertisedDisplaySizeChanged);
    self.assign(self.advertisedAirPlayQuality_, display.quality,
                &AirPlayScreenStreamManager::advertisedAirPlayQualityChanged);
  });
  airPlayLog().info(
      "[AirPlayInfo] advertised preferences refreshed source=%{public}s display=%{public}s maxFPS=%ld "
      "screenMultiCodec=%{bool}d",
      source, display.diagnosticDescription(), maximumFPS, next);
  if (previous && *previous != next) {
    airPlayLog().info(
        "[AirPlayInfo] Bonjour capability refresh needed branch=SCREEN_MULTI_CODEC_CHANGED source=%{public}s "
        "previous=%{bool}d next=%{bool}d",
        source, *previous, next);
    refreshBonjourAdvertisement(source + " screen multi codec changed");
  } else {
    airPlayLog().info(
        "[AirPlayInfo] Bonjour capability refresh skipped branch=UNCHANGED_OR_NOT_ADVERTISING source=%{public}s "
        "previous=%{public}s next=%{bool}d",
        source, previous ? (*previous ? "true" : "false") : "nil", next);
  }
}

}  // namespace velmora
