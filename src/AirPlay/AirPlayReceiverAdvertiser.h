#pragma once

#include <QUuid>
#include <cstdint>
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

  // The receiver the advertiser works for and shows its state through;
  // every call on the main thread. It owns the advertiser and outlives it.
  class Session {
   public:
    virtual ~Session() = default;
    // A new publisher, whose events reach handle() for as long as the receiver lives.
    virtual std::shared_ptr<AirPlayBonjourPublishing> makeBonjourPublisher() = 0;
    virtual Configuration receiverConfiguration(std::uint16_t controlPort) const = 0;
    // The display the sender is offered.
    virtual AirPlayReceiverDisplayConfiguration offeredDisplay() const = 0;
    virtual std::optional<std::uint16_t> listeningControlPort() const = 0;
    virtual bool shownAsAdvertising() const = 0;
    virtual void showAdvertising(bool advertising) = 0;
    virtual void showStatus(const std::string& text) = 0;
    virtual void showHealth(const AirPlayStreamHealth& health) = 0;
    virtual void clearShownError() = 0;
    // The logged health and error publications of the receiver.
    virtual void reportHealth(const AirPlayStreamHealth& health, const std::string& trigger) = 0;
    virtual void reportError(const std::string& message, const std::string& trigger) = 0;
    // Calls restartAfterStop() later on the main thread, or never once the receiver is gone.
    virtual void restartAdvertiserLater(const std::string& type, const std::string& name) = 0;
  };

  explicit AirPlayReceiverAdvertiser(Session& session) : session_(session) {}
  AirPlayReceiverAdvertiser(const AirPlayReceiverAdvertiser&) = delete;
  AirPlayReceiverAdvertiser& operator=(const AirPlayReceiverAdvertiser&) = delete;

  void start(std::uint16_t controlPort, const std::string& trigger);
  void refresh(const std::string& reason);
  void handle(const AirPlayBonjourPublisher::Event& event);
  // The receiver's request to be visible: a refresh unless it already is,
  // or the publisher is waiting for avahi-daemon by itself.
  void ensure(const std::string& source);
  void stopForShutdown();
  // A publisher's stop it did not ask for, once that stop's event is done.
  void restartAfterStop(const std::string& type, const std::string& name);

  // Whether the receiver wants to be visible; a stop clears it.
  void setShouldAdvertise() { shouldAdvertise_ = true; }
  // Whether the session queue holds a control server, as last posted from there.
  void setControlServerPresent(bool present) { controlServerPresent_ = present; }

  // The configuration last published; any thread.
  std::optional<Configuration> publishedConfiguration() const;

 private:
  void completeStopAndRepublishIfNeeded(const std::string& type, const std::string& name, const QUuid& publisherID,
                                        int remainingServices);
  void setPublishedConfiguration(std::optional<Configuration> configuration);

  Session& session_;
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
