#pragma once

#include <QUuid>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Platform/Core/Bytes.h"
#include "Platform/Network/BonjourService.h"
#include "Platform/Queues/TimeSource.h"

namespace velmora {

class DispatchQueue;

// Makes this machine visible as an AirPlay receiver: one "_airplay._tcp"
// and one "_raop._tcp" service in "local." for the control port, each with
// its TXT record. It lives on one queue (the main queue by default): start()
// is called there and every event is delivered there. stop() may be called
// from another queue as well; the stop itself then runs on the publisher's.
class AirPlayBonjourPublisher : public std::enable_shared_from_this<AirPlayBonjourPublisher> {
 public:
  using TXTRecord = std::map<std::string, Bytes>;

  struct Configuration {
    std::string serviceName;
    std::uint16_t controlPort = 0;
    std::string publicKeyHex;
    std::string persistentIdentifier;
    std::string deviceID;
    bool supportsScreenMultiCodec = false;
    bool operator==(const Configuration&) const = default;

    static std::string defaultServiceName();
    // Kept in the standard user defaults, created on first use.
    static std::string persistentUUIDString();
    static std::string persistentDeviceID();
  };

  struct Event {
    struct PublishRequested {
      std::string type;
      std::string name;
      std::uint16_t port = 0;
      std::vector<std::string> txtKeys;  // ascending
      bool operator==(const PublishRequested&) const = default;
    };
    struct DidPublish {
      std::string type;
      std::string name;  // as published: another name after a conflict
      int port = 0;
      bool operator==(const DidPublish&) const = default;
    };
    struct DidNotPublish {
      std::string type;
      std::string name;
      std::string error;  // the detail, for the log
      // Avahi is not running: the publisher keeps the service and tries again.
      bool daemonMissing = false;
      bool operator==(const DidNotPublish&) const = default;
    };
    struct DidStop {
      std::string type;
      std::string name;
      QUuid publisherID;
      int remainingServices = 0;
      bool operator==(const DidStop&) const = default;
    };
    std::variant<PublishRequested, DidPublish, DidNotPublish, DidStop> value;
    bool operator==(const Event&) const = default;
  };
  using EventHandler = std::function<void(const Event&)>;

  static constexpr const char* domain = "local.";
  static constexpr const char* airPlayServiceType = "_airplay._tcp";
  static constexpr const char* raopServiceType = "_raop._tcp";
  static constexpr const char* persistentIdentifierKey = "Velmora.AirPlay.PersistentIdentifier";
  static constexpr const char* deviceIDKey = "Velmora.AirPlay.DeviceID";
  static constexpr Duration firstRetryDelay = std::chrono::seconds(1);
  static constexpr Duration maximumRetryDelay = std::chrono::seconds(60);

  static std::shared_ptr<AirPlayBonjourPublisher> create(EventHandler onEvent);
  static std::shared_ptr<AirPlayBonjourPublisher> create(EventHandler onEvent, DispatchQueue& queue);
  ~AirPlayBonjourPublisher();
  AirPlayBonjourPublisher(const AirPlayBonjourPublisher&) = delete;
  AirPlayBonjourPublisher& operator=(const AirPlayBonjourPublisher&) = delete;

  // Publishes both services unless services are present or a stop is under way.
  // A service Avahi cannot take because its daemon is not running stays and
  // is tried again after firstRetryDelay, doubling up to maximumRetryDelay;
  // a retry that fails the same way reports nothing.
  void start(const Configuration& configuration);
  // True when a stop began now or was under way (didStop events follow);
  // false when nothing was published. Called from another queue, it answers
  // from the state last seen on the publisher's queue.
  bool stop();

  const QUuid& identifier() const { return identifier_; }
  std::size_t serviceCount() const { return services_.size(); }
  bool isStopping() const { return isStopping_; }

  static TXTRecord airPlayTXTRecord(const Configuration& configuration);
  static TXTRecord raopTXTRecord(const Configuration& configuration);
  static std::string raopServiceName(const Configuration& configuration);

 private:
  AirPlayBonjourPublisher(EventHandler onEvent, DispatchQueue& queue);

  struct Service;
  void publish(const std::string& type, const std::string& name, std::uint16_t port, const TXTRecord& txtRecord);
  std::unique_ptr<BonjourService> makeService(std::uint64_t id, const std::string& type, const std::string& name,
                                              std::uint16_t port, const TXTRecord& txtRecord);
  void retry(std::uint64_t id);
  bool stopOnQueue();
  Service* findEntry(std::uint64_t id);
  BonjourService* find(std::uint64_t id) const;
  void serviceDidPublish(std::uint64_t id);
  void serviceDidNotPublish(std::uint64_t id, const BonjourService::Error& error);
  void serviceDidStop(std::uint64_t id);
  void remove(std::uint64_t id);
  void emitEvent(Event event) const;
  void updateSnapshot();

  DispatchQueue& queue_;
  struct Service {
    std::uint64_t id = 0;
    std::unique_ptr<BonjourService> service;
    std::string requestedName;
    TXTRecord txtRecord;
    // While Avahi is missing: the pending retry, its delay and the failure last reported.
    WorkItemHandle retry{};
    Duration retryDelay = firstRetryDelay;
    std::optional<std::string> reportedError{};
  };
  std::vector<Service> services_;
  std::uint64_t nextServiceID_ = 1;
  bool isStopping_ = false;
  EventHandler onEvent_;
  QUuid identifier_;
  std::atomic<std::size_t> serviceCountSnapshot_{0};
};

std::string toString(const AirPlayBonjourPublisher::Event& event);

}  // namespace velmora
