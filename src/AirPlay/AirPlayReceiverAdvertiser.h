#pragma once

#include <QUuid>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "AirPlay/AirPlayBonjourPublisher.h"
#include "AirPlay/AirPlayBonjourPublishing.h"
#include "AirPlay/AirPlayReceiverDisplayConfiguration.h"
#include "AirPlay/AirPlayStreamHealth.h"

namespace velmora {

// Keeps the receiver visible on the network through Avahi: it publishes once
// the control listener is ready, refreshes by stopping and republishing,
// republishes after a stop it did not ask for, and waits for avahi-daemon
// when it is missing. Main thread only, but for publishedConfiguration().
class AirPlayReceiverAdvertiser {
 public:
  using Configuration = AirPlayBonjourPublisher::Configuration;
  // Why the phone cannot find the receiver when the network refused the
  // announcement (Avahi itself missing has its own sentence).
  static constexpr const char* notAnnouncedText =
      "AirPlay could not be announced on this network, so the iPhone cannot find Velmora.";
  // Whether a failure's reason is one of the two sentences above, for the user's eyes.
  static bool isAnnouncementFailure(const std::string& reason);

  // What the advertiser needs from the receiver and tells it; every one is
  // called on the main thread.
  struct Events {
    // A new publisher, whose events the receiver hands to handle().
    std::function<std::shared_ptr<AirPlayBonjourPublishing>()> makePublisher;
    std::function<Configuration(std::uint16_t controlPort)> configuration;
    std::function<AirPlayReceiverDisplayConfiguration()> display;
    std::function<std::optional<std::uint16_t>()> controlPort;
    std::function<bool()> isAdvertising;
    std::function<void(bool)> setAdvertising;
    std::function<void(const std::string&)> setStatus;
    std::function<void(const AirPlayStreamHealth&)> setHealth;
    std::function<void()> clearError;
    // The logged health and error publications of the receiver.
    std::function<void(const AirPlayStreamHealth&, const std::string& trigger)> publishHealth;
    std::function<void(const std::string& message, const std::string& trigger)> publishError;
    // Runs `work` later on the main thread, or never once the receiver is gone.
    std::function<void(std::function<void()> work)> later;
  };

  explicit AirPlayReceiverAdvertiser(Events events);
  AirPlayReceiverAdvertiser(const AirPlayReceiverAdvertiser&) = delete;
  AirPlayReceiverAdvertiser& operator=(const AirPlayReceiverAdvertiser&) = delete;

  void start(std::uint16_t controlPort, const std::string& trigger);
  void refresh(const std::string& reason);
  void handle(const AirPlayBonjourPublisher::Event& event);
  // The receiver's request to be visible: a refresh unless it already is,
  // or the publisher is waiting for avahi-daemon by itself.
  void ensure(const std::string& source);
  void stopForShutdown();

  // Whether the receiver wants to be visible; a stop clears it.
  void setShouldAdvertise() { shouldAdvertise_ = true; }
  // Whether the session queue holds a control server, as last posted from there.
  void setControlServerPresent(bool present) { controlServerPresent_ = present; }

  // The configuration last published; any thread.
  std::optional<Configuration> publishedConfiguration() const;

 private:
  void completeStopAndRepublishIfNeeded(const std::string& type, const std::string& name, const QUuid& publisherID,
                                        int remainingServices);
  void restartAfterStop(const std::string& type, const std::string& name);
  void setPublishedConfiguration(std::optional<Configuration> configuration);

  Events events_;
  std::shared_ptr<AirPlayBonjourPublishing> publisher_;
  std::optional<QUuid> publisherID_;
  bool stopRequested_ = false;
  // The publisher is waiting for avahi-daemon and tries again by itself.
  bool waitingForAvahi_ = false;
  bool shouldAdvertise_ = false;
  bool controlServerPresent_ = false;
  std::optional<std::string> pendingRepublishReason_;
  std::optional<std::uint16_t> pendingRepublishControlPort_;
  // Written on the main thread only, read under the lock by the session
  // queue's receiver-information reply.
  mutable std::mutex publishedConfigurationMutex_;
  std::optional<Configuration> publishedConfiguration_;
};

}  // namespace velmora
