// The advertiser's wiring into the session manager, the requests to be
// visible, and the advertised display.
#include "AirPlay/AirPlayLog.h"
#include "AirPlay/AirPlayScreenStreamManager.h"
#include "Platform/Storage/UserDefaults.h"
#include "Shared/EasyAirPlayQuality.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

// The answer is 60 whatever the display or stored quality, and each call writes a log line.
int AirPlayScreenStreamManager::currentAdvertisedMaximumFPS() const {
  airPlayLog().info("[AirPlayInfo] maxFPS decision branch=FIXED_POLICY advertised=%ld", 60);
  return 60;
}

// The stored quality is read again on each call, so a changed preference shows up in the next
// configuration without any cache to clear.
AirPlayReceiverDisplayConfiguration AirPlayScreenStreamManager::currentAdvertisedDisplayConfiguration() const {
  return AirPlayReceiverDisplayConfiguration::fromStoredQuality(defaults_.object(EasyAirPlayQuality::defaultsKey));
}

AirPlayBonjourPublisher::Configuration AirPlayScreenStreamManager::makeReceiverConfiguration(
    std::uint16_t controlPort) const {
  AirPlayBonjourPublisher::Configuration configuration;
  configuration.serviceName = AirPlayBonjourPublisher::Configuration::defaultServiceName();
  configuration.controlPort = controlPort;
  configuration.publicKeyHex = toHex(controlSession_.receiverPublicKey());
  configuration.persistentIdentifier = AirPlayBonjourPublisher::Configuration::persistentUUIDString();
  configuration.deviceID = AirPlayBonjourPublisher::Configuration::persistentDeviceID();
  // Only the quality "high" turns this flag on. refreshAdvertisedReceiverInfoPreferences makes the
  // same comparison to decide whether the published service is out of date, so the two must change
  // together.
  configuration.supportsScreenMultiCodec = currentAdvertisedDisplayConfiguration().quality == "high";
  return configuration;
}

// ---- What the advertiser asks of the session and shows through it (main thread)

// The advertiser is the manager's and dies with it; its publisher's events
// hold the manager weakly.
std::shared_ptr<AirPlayBonjourPublishing> AirPlayScreenStreamManager::makeBonjourPublisher() {
  // The publisher's callback may fire after the manager has gone; the lock then fails and the
  // event is dropped. A strong pointer here would form a cycle, as the manager owns the
  // advertiser.
  std::weak_ptr<Self> weak = weak_from_this();
  return options_.bonjourPublisherFactory([weak](const AirPlayBonjourPublisher::Event& event) {
    if (auto self = weak.lock()) self->advertiser_.handle(event);
  });
}

AirPlayBonjourPublisher::Configuration AirPlayScreenStreamManager::receiverConfiguration(
    std::uint16_t controlPort) const {
  return makeReceiverConfiguration(controlPort);
}

std::optional<std::uint16_t> AirPlayScreenStreamManager::listeningControlPort() const { return state_.controlPort; }
bool AirPlayScreenStreamManager::shownAsAdvertising() const { return state_.isAdvertising; }
// This and the setters below assign to the published state directly, without a hop, so they rely
// on being called on the main thread.
void AirPlayScreenStreamManager::showAdvertising(bool advertising) { assign(state_.isAdvertising, advertising); }
void AirPlayScreenStreamManager::showStatus(const std::string& text) { assign(state_.statusMessage, text); }
void AirPlayScreenStreamManager::showHealth(const AirPlayStreamHealth& health) { assign(state_.streamHealth, health); }
void AirPlayScreenStreamManager::clearShownError() { assign(state_.lastError, std::optional<std::string>()); }
// Unlike showHealth, this goes through publishHealth, which logs the transition with its trigger
// and leaves an unchanged health alone.
void AirPlayScreenStreamManager::reportHealth(const AirPlayStreamHealth& health, const std::string& trigger) {
  publishHealth(health, trigger);
}
void AirPlayScreenStreamManager::restartAdvertiserLater(const std::string& type, const std::string& name) {
  onMain([type, name](Self& self) { self.advertiser_.restartAfterStop(type, name); });
}

void AirPlayScreenStreamManager::startBonjourPublisher(std::uint16_t controlPort) {
  onMain([controlPort](AirPlayScreenStreamManager& self) {
    self.advertiser_.start(controlPort, "control listener ready");
  });
}

void AirPlayScreenStreamManager::refreshBonjourAdvertisement(const std::string& reason) {
  onMain([reason](AirPlayScreenStreamManager& self) { self.advertiser_.refresh(reason); });
}

// The work crosses two threads: whether a control listener exists is checked on the session queue,
// while the advertiser is only touched on the main thread. The wish to advertise is handed over
// before the listener is started, so it is not left behind by the start that follows.
void AirPlayScreenStreamManager::ensureAdvertising(const std::string& source) {
  airPlayLog().info("[AirPlayScreenStreamManager] ensure advertising requested source=%{public}s", source);
  startTimers();
  onQueue([source](AirPlayScreenStreamManager& self) {
    self.onMain([](AirPlayScreenStreamManager& main) { main.advertiser_.setShouldAdvertise(); });
    if (!self.controlServer_) {
      airPlayLog().info("[AirPlayScreenStreamManager] ensure advertising branch=START_LISTENER source=%{public}s",
                        source);
      self.start();
      // There is no port to advertise yet, so ensure is not called on this path.
      // startBonjourPublisher is what hands the advertiser the port of a ready listener.
      return;
    }
    self.onMain([source](AirPlayScreenStreamManager& main) { main.advertiser_.ensure(source); });
  });
}

// Takes the same path as ensureAdvertising, but with a listener present it asks the advertiser for
// a refresh instead of ensuring that it is advertising.
void AirPlayScreenStreamManager::refreshAdvertisement(const std::string& source) {
  airPlayLog().info("[AirPlayScreenStreamManager] manual Bonjour refresh requested source=%{public}s", source);
  startTimers();
  onQueue([source](AirPlayScreenStreamManager& self) {
    self.onMain([](AirPlayScreenStreamManager& main) { main.advertiser_.setShouldAdvertise(); });
    if (self.controlServer_) {
      self.refreshBonjourAdvertisement("manual refresh " + source);
    } else {
      airPlayLog().info("[AirPlayScreenStreamManager] manual Bonjour refresh branch=START_LISTENER source=%{public}s",
                        source);
      self.start();
    }
  });
}

// Publishes the current preferences and refreshes the Bonjour service only if its multi-codec flag
// no longer matches. It reads the advertiser without a hop, so it belongs on the main thread.
void AirPlayScreenStreamManager::refreshAdvertisedReceiverInfoPreferences(const std::string& source) {
  int maximumFPS = currentAdvertisedMaximumFPS();
  auto display = currentAdvertisedDisplayConfiguration();
  // Stays empty when no configuration is published, which is a different case from a published
  // flag of false.
  std::optional<bool> previous;
  if (auto published = advertiser_.publishedConfiguration()) previous = published->supportsScreenMultiCodec;
  bool next = display.quality == "high";
  onMain([maximumFPS, display](AirPlayScreenStreamManager& self) {
    self.assign(self.state_.advertisedMaximumFPS, maximumFPS);
    self.assign(self.state_.advertisedDisplaySize, QSizeF(display.width, display.height));
    self.assign(self.state_.advertisedAirPlayQuality, display.quality);
  });
  airPlayLog().info("[AirPlayInfo] advertised preferences refreshed source=%{public}s display=%{public}s maxFPS=%ld "
                    "screenMultiCodec=%{bool}d",
                    source, display.diagnosticDescription(), maximumFPS, next);
  // Size and frame rate alone never cause a refresh here. With "high" published, a move to another
  // quality gives previous true and next false, so the service is refreshed; a move between two
  // other qualities gives false and false and is skipped. With nothing published there is nothing
  // to replace, and makeReceiverConfiguration reads the quality afresh when it next builds a
  // configuration.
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
