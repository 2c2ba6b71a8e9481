/*
 * Advertises the receiver over Bonjour and keeps it advertised until stopped. start() builds a TXT
 * record for each of the two services, and publish() stores an entry in services_ before asking
 * for it. Outcomes come back through callbacks carrying the entry's id; the handlers look the
 * entry up, update it and emit an event. A missing Avahi daemon leads to a timed retry() of the
 * same entry, while other failures drop it. A new start() takes effect only once the last entry
 * has gone. services_ and isStopping_ belong to the publisher's queue; stop() from elsewhere reads
 * only serviceCountSnapshot_.
 */
#include "AirPlay/AirPlayBonjourPublisher.h"
#include "AirPlay/AirPlayLog.h"

#include <algorithm>
#include <cctype>

#include "AirPlay/AirPlayPlistReading.h"
#include "Platform/Network/BonjourService.h"
#include "Platform/Queues/MainQueue.h"
#include "Platform/Storage/UserDefaults.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {
namespace {

constexpr std::uint64_t firstFeatureWord = 0x5A7FFFF7;
// Differs from plainFeatureWord in a single bit, 0x400; featureText() picks between the two.
constexpr std::uint64_t screenMultiCodecFeatureWord = 0x41E;
constexpr std::uint64_t plainFeatureWord = 0x1E;

// What the application declares of itself: its identifier and the service
// types it publishes.
constexpr const char* bundleIdentifier = "com.tamsel.Velmora";
const std::vector<std::string>& declaredBonjourServices() {
  static const std::vector<std::string> types = {AirPlayBonjourPublisher::airPlayServiceType,
                                                 AirPlayBonjourPublisher::raopServiceType};
  return types;
}

// Both TXT records take their feature text from here, so they cannot disagree: "0x5A7FFFF7,0x41E"
// with multi-codec support, "0x5A7FFFF7,0x1E" without.
std::string featureText(const AirPlayBonjourPublisher::Configuration& configuration) {
  std::uint64_t second = configuration.supportsScreenMultiCodec ? screenMultiCodecFeatureWord : plainFeatureWord;
  return formatLogMessage("0x%llX,0x%llX", firstFeatureWord, second);
}

// Checks the form only: 36 characters, hyphens at 8, 13, 18 and 23, hex digits of either case
// elsewhere.
bool isUUIDText(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    // The cast matters because isxdigit() is undefined for negative values, which a plain char can
    // hold.
    if (hyphen ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// Without braces the text has the 36 characters isUUIDText() accepts. With them a stored
// identifier would be rejected and replaced on each read.
std::string newUUIDText() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdString(); }

// Counts the bytes that do not continue a UTF-8 sequence (10xxxxxx), so the two bytes C3 A9 count
// as one character. The result is meaningful only for valid UTF-8, which txtValueForLog() checks
// first.
std::size_t characterCount(std::string_view utf8) {
  return static_cast<std::size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string txtValueForLog(const std::string& key, const Bytes& value) {
  std::string text = stringFromBytes(value);
  if (!isValidUtf8(text)) return "<binary>";
  if (key == "pk") return "<public-key-" + std::to_string(characterCount(text)) + "-hex-chars>";
  return text;
}

// This text is also what serviceDidNotPublish() compares to recognise a repeated failure, so a
// change in code or message counts as a new one.
std::string errorDictionaryText(const BonjourService::Error& error) {
  return "[\"AvahiErrorCode\": " + std::to_string(error.code) + ", \"AvahiErrorMessage\": \"" + error.message + "\"]";
}

// The record is a map, so the keys end up ascending whatever the order given here, and a key
// listed twice keeps its last value.
AirPlayBonjourPublisher::TXTRecord textRecord(std::initializer_list<std::pair<const char*, std::string>> entries) {
  AirPlayBonjourPublisher::TXTRecord record;
  for (const auto& [key, value] : entries) record[key] = bytesFromString(value);
  return record;
}

}  // namespace

std::string AirPlayBonjourPublisher::Configuration::defaultServiceName() {
  std::string name = "Velmora";
  airPlayLog().info("[AirPlayBonjourName] default service name branch=APP_NAME_ONLY resolved=%{public}s", name);
  return name;
}

std::string AirPlayBonjourPublisher::Configuration::persistentUUIDString() {
  UserDefaults& defaults = UserDefaults::standard();
  // A stored value of the wrong form is treated like a missing one and overwritten below.
  if (auto stored = defaults.stringForKey(persistentIdentifierKey); stored && isUUIDText(*stored)) return *stored;
  std::string created = newUUIDText();
  defaults.set(persistentIdentifierKey, created);
  return created;
}

std::string AirPlayBonjourPublisher::Configuration::persistentDeviceID() {
  UserDefaults& defaults = UserDefaults::standard();
  if (auto stored = defaults.stringForKey(deviceIDKey)) {
    // Counts the non-empty pieces between colons; a stored ID is kept when there are exactly six,
    // whatever they contain.
    std::size_t pieces = 0;
    std::size_t start = 0;
    while (start <= stored->size()) {
      // When no colon is left, find() returns npos and min() turns it into the end of the text, so
      // the last piece is counted and start then passes size(), ending the loop. "A:B" gives
      // pieces at 0 and 2, then start is 4.
      std::size_t colon = std::min(stored->find(':', start), stored->size());
      if (colon > start) ++pieces;
      start = colon + 1;
    }
    if (pieces == 6) return *stored;
  }
  std::string digits = newUUIDText();
  digits.erase(std::remove(digits.begin(), digits.end(), '-'), digits.end());
  std::string created;
  // Takes the first 12 of the 32 hex digits in pairs: "0a1b2c3d4e5f..." becomes
  // "0A:1B:2C:3D:4E:5F", which has the six pieces the check above wants.
  for (std::size_t i = 0; i < 12; i += 2) {
    if (!created.empty()) created += ':';
    for (char c : digits.substr(i, 2)) created += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  defaults.set(deviceIDKey, created);
  return created;
}

AirPlayBonjourPublisher::TXTRecord AirPlayBonjourPublisher::airPlayTXTRecord(const Configuration& configuration) {
  return textRecord({{"deviceid", configuration.deviceID},
                     {"features", featureText(configuration)},
                     {"flags", "0x4"},
                     {"model", "AppleTV5,3"},
                     {"pi", configuration.persistentIdentifier},
                     {"pk", configuration.publicKeyHex},
                     {"pw", "false"},
                     {"srcvers", "220.68"},
                     {"vv", "2"}});
}

AirPlayBonjourPublisher::TXTRecord AirPlayBonjourPublisher::raopTXTRecord(const Configuration& configuration) {
  return textRecord({{"am", "AppleTV5,3"},
                     {"ft", featureText(configuration)},
                     {"pk", configuration.publicKeyHex},
                     {"pw", "false"},
                     {"sf", "0x4"},
                     {"tp", "TCP"},
                     {"vn", "65537"},
                     {"vs", "220.68"},
                     {"vv", "2"}});
}

// The colons are dropped here but kept in the "deviceid" TXT value: AA:BB:CC:DD:EE:FF with the
// name Velmora gives "AABBCCDDEEFF@Velmora".
std::string AirPlayBonjourPublisher::raopServiceName(const Configuration& configuration) {
  std::string id = configuration.deviceID;
  id.erase(std::remove(id.begin(), id.end(), ':'), id.end());
  return id + "@" + configuration.serviceName;
}

std::shared_ptr<AirPlayBonjourPublisher> AirPlayBonjourPublisher::create(EventHandler onEvent) {
  return create(std::move(onEvent), MainQueue::shared());
}

std::shared_ptr<AirPlayBonjourPublisher> AirPlayBonjourPublisher::create(EventHandler onEvent, DispatchQueue& queue) {
  // make_shared cannot reach the private constructor. The shared_ptr is required, because
  // callbacks and queued work depend on weak_from_this().
  return std::shared_ptr<AirPlayBonjourPublisher>(new AirPlayBonjourPublisher(std::move(onEvent), queue));
}

AirPlayBonjourPublisher::AirPlayBonjourPublisher(EventHandler onEvent, DispatchQueue& queue)
    : queue_(queue), onEvent_(std::move(onEvent)), identifier_(QUuid::createUuid()) {}

AirPlayBonjourPublisher::~AirPlayBonjourPublisher() = default;

// Callers change services_ first and emit last, so a handler that asks for serviceCount() sees the
// state after the change.
void AirPlayBonjourPublisher::emitEvent(Event event) const {
  if (onEvent_) onEvent_(event);
}

// Must follow each change in the size of services_, since stop() on another queue answers from
// this copy.
void AirPlayBonjourPublisher::updateSnapshot() { serviceCountSnapshot_.store(services_.size()); }

void AirPlayBonjourPublisher::start(const Configuration& configuration) {
  // A second start() does not apply a new configuration: the old services must be stopped and have
  // reported before another one works.
  if (!services_.empty()) {
    airPlayLog().info("[AirPlayBonjour] start skipped reason=services-present serviceCount=%ld isStopping=%{bool}d",
                      static_cast<long>(services_.size()), isStopping_);
    return;
  }
  if (isStopping_) {
    airPlayLog().info("[AirPlayBonjour] start skipped reason=stop-in-progress");
    return;
  }
  TXTRecord airPlay = airPlayTXTRecord(configuration);
  TXTRecord raop = raopTXTRecord(configuration);
  publish(airPlayServiceType, configuration.serviceName, configuration.controlPort, airPlay);
  publish(raopServiceType, raopServiceName(configuration), configuration.controlPort, raop);
}

void AirPlayBonjourPublisher::publish(const std::string& type, const std::string& name, std::uint16_t port,
                                      const TXTRecord& txtRecord) {
  const auto& declared = declaredBonjourServices();
  bool exactMatch = std::find(declared.begin(), declared.end(), type) != declared.end();
  airPlayLog().info("[AirPlayBonjour] plist preflight bundle=%{public}s type=%{public}s exactMatch=%{bool}d "
                    "configured=%{public}s",
                    bundleIdentifier, type, exactMatch, AirPlayPlistReading::joined(declared, ","));
  // A mismatch is only logged; the service is still requested.
  if (!exactMatch) {
    airPlayLog().error("[AirPlayBonjour] plist preflight failed reason=missing-exact-service-type type=%{public}s",
                       type);
  }
  std::vector<std::string> keys;
  for (const auto& [key, value] : txtRecord) {
    keys.push_back(key);
    airPlayLog().info("[AirPlayBonjour] TXT key=%{public}s value=%{public}s type=%{public}s", key,
                      txtValueForLog(key, value), type);
  }

  // Ids are not reused, so a late callback for a removed service finds nothing instead of hitting
  // a newer one.
  std::uint64_t id = nextServiceID_++;
  auto service = makeService(id, type, name, port, txtRecord);
  // The pointer is taken before ownership moves into services_. The entry has to be there before
  // publish(), as the callbacks ignore an id they cannot find.
  BonjourService* published = service.get();
  services_.push_back({id, std::move(service), name, txtRecord});
  updateSnapshot();
  published->publish();
  emitEvent({Event::PublishRequested{type, name, port, keys}});
}

std::unique_ptr<BonjourService> AirPlayBonjourPublisher::makeService(std::uint64_t id, const std::string& type,
                                                                     const std::string& name, std::uint16_t port,
                                                                     const TXTRecord& txtRecord) {
  // The publisher owns the service and the service owns these callbacks, so a strong reference
  // here would form a cycle and keep both alive.
  std::weak_ptr<AirPlayBonjourPublisher> weak = weak_from_this();
  BonjourService::Callbacks callbacks{[weak, id](const std::string&) {
                                        if (auto self = weak.lock()) self->serviceDidPublish(id);
                                      },
                                      [weak, id](const BonjourService::Error& error) {
                                        if (auto self = weak.lock()) self->serviceDidNotPublish(id, error);
                                      },
                                      [weak, id] {
                                        if (auto self = weak.lock()) self->serviceDidStop(id);
                                      }};
  return std::make_unique<BonjourService>(queue_, domain, type, name, port, txtRecord, std::move(callbacks));
}

// The same service once more, quietly: its records were logged when it was first asked for.
void AirPlayBonjourPublisher::retry(std::uint64_t id) {
  Service* entry = findEntry(id);
  if (!entry || isStopping_) return;
  // An empty handle tells stopOnQueue() that an attempt is running and must be stopped through the
  // service, not by cancelling a timer.
  entry->retry.reset();
  const std::string type = entry->service->type();
  const std::uint16_t port = entry->service->port();
  // Keeps the id, so the new callbacks reach this entry with its delay and last error intact, and
  // asks for the original name even if the old service had taken another.
  entry->service = makeService(id, type, entry->requestedName, port, entry->txtRecord);
  entry->service->publish();
}

bool AirPlayBonjourPublisher::stop() {
  if (queue_.isCurrent()) return stopOnQueue();
  // The final stop of the receiver comes from its session queue: the
  // publisher's state is only touched on its own queue.
  bool hasServices = serviceCountSnapshot_.load() > 0;
  // If the publisher is destroyed before this runs, the weak reference leaves nothing to do.
  queue_.async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->stopOnQueue();
  });
  return hasServices;
}

bool AirPlayBonjourPublisher::stopOnQueue() {
  if (services_.empty()) {
    airPlayLog().info("[AirPlayBonjour] stop skipped reason=no-services isStopping=%{bool}d", isStopping_);
    isStopping_ = false;
    return false;
  }
  if (isStopping_) {
    airPlayLog().info("[AirPlayBonjour] stop skipped reason=already-stopping serviceCount=%ld",
                      static_cast<long>(services_.size()));
    return true;
  }
  // Set before any service is stopped, so that a failure arriving from now on ends as a stop and
  // no retry starts.
  isStopping_ = true;
  // Each service reports its stop later, on this queue; one waiting for
  // Avahi has nothing to withdraw.
  for (auto& entry : services_) {
    airPlayLog().info("[AirPlayBonjour] stopping service type=%{public}s name=%{public}s", entry.service->type(),
                      entry.service->name());
    if (entry.retry) {
      entry.retry->cancel();
      entry.retry.reset();
      // Posted, not called directly: serviceDidStop() erases from services_, which this loop is
      // still walking.
      queue_.async([weak = weak_from_this(), id = entry.id] {
        if (auto self = weak.lock()) self->serviceDidStop(id);
      });
    } else {
      entry.service->stop();
    }
  }
  return true;
}

// The pointer lasts only until services_ next grows or shrinks; null means the entry has already
// been removed.
AirPlayBonjourPublisher::Service* AirPlayBonjourPublisher::findEntry(std::uint64_t id) {
  auto found = std::find_if(services_.begin(), services_.end(), [id](const Service& s) { return s.id == id; });
  return found == services_.end() ? nullptr : &*found;
}

BonjourService* AirPlayBonjourPublisher::find(std::uint64_t id) const {
  auto found = std::find_if(services_.begin(), services_.end(), [id](const Service& s) { return s.id == id; });
  return found == services_.end() ? nullptr : found->service.get();
}

void AirPlayBonjourPublisher::remove(std::uint64_t id) {
  auto found = std::find_if(services_.begin(), services_.end(), [id](const Service& s) { return s.id == id; });
  if (found == services_.end()) return;
  if (found->retry) found->retry->cancel();
  services_.erase(found);
  // The last removal ends the stop, which lets start() work again.
  if (services_.empty()) isStopping_ = false;
  updateSnapshot();
}

void AirPlayBonjourPublisher::serviceDidPublish(std::uint64_t id) {
  Service* entry = findEntry(id);
  if (!entry) return;
  BonjourService* service = entry->service.get();
  // After a success, a later outage starts again at the shortest delay and is reported even if its
  // text is the same as before.
  entry->retryDelay = firstRetryDelay;
  entry->reportedError.reset();
  airPlayLog().info("[AirPlayBonjour] did publish type=%{public}s name=%{public}s port=%ld", service->type(),
                    service->name(), static_cast<long>(service->port()));
  emitEvent({Event::DidPublish{service->type(), service->name(), service->port()}});
}

void AirPlayBonjourPublisher::serviceDidNotPublish(std::uint64_t id, const BonjourService::Error& failure) {
  Service* entry = findEntry(id);
  if (!entry) return;
  // Copied because remove() destroys the service while the event still needs its type and name.
  std::string type = entry->service->type();
  std::string name = entry->service->name();
  std::string error = errorDictionaryText(failure);
  if (isStopping_) {
    // Asked to stop while the attempt failed: the service is gone either way.
    airPlayLog().error("[AirPlayBonjour] did not publish type=%{public}s name=%{public}s error=%{public}s", type, name,
                       error);
    // The owner gets DidStop here, not DidNotPublish, so the count of remaining services still
    // runs down to 0.
    serviceDidStop(id);
    return;
  }
  if (failure.daemonMissing) {
    // Avahi may be started at any time: try again, less often each time.
    std::weak_ptr<AirPlayBonjourPublisher> weak = weak_from_this();
    entry->retry = queue_.asyncAfter(entry->retryDelay, [weak, id] {
      if (auto self = weak.lock()) self->retry(id);
    });
    // The waits run 1, 2, 4, 8, 16, 32 and then 60 seconds, as 64 is capped.
    entry->retryDelay = std::min(entry->retryDelay * 2, maximumRetryDelay);
    // The retry is already scheduled at this point; only the log line and the event are left out
    // for a repeated failure.
    if (entry->reportedError == error) return;
    entry->reportedError = error;
    airPlayLog().error("[AirPlayBonjour] did not publish type=%{public}s name=%{public}s error=%{public}s", type, name,
                       error);
    emitEvent({Event::DidNotPublish{type, name, error, true}});
    return;
  }
  airPlayLog().error("[AirPlayBonjour] did not publish type=%{public}s name=%{public}s error=%{public}s", type, name,
                     error);
  // Any other failure is final: the entry goes before the event is sent, and no retry follows.
  remove(id);
  emitEvent({Event::DidNotPublish{type, name, error}});
}

void AirPlayBonjourPublisher::serviceDidStop(std::uint64_t id) {
  BonjourService* service = find(id);
  // A second report for the same id ends here, so each entry emits at most one DidStop.
  if (!service) return;
  std::string type = service->type();
  std::string name = service->name();
  airPlayLog().info("[AirPlayBonjour] did stop type=%{public}s name=%{public}s", type, name);
  remove(id);
  // The count is read after the removal: stopping two services reports 1, then 0. At 0 isStopping_
  // is already false, so the handler may call start().
  emitEvent({Event::DidStop{type, name, identifier_, static_cast<int>(services_.size())}});
}

std::string toString(const AirPlayBonjourPublisher::Event& event) {
  using Event = AirPlayBonjourPublisher::Event;
  // Picks the text by the alternative's type at compile time. A new alternative needs its own
  // branch, or the lambda returns nothing for it. publisherID and daemonMissing are left out of
  // the text.
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Event::PublishRequested>)
          return "publishRequested(" + e.type + ", " + e.name + ", " + std::to_string(e.port) + ", " +
                 AirPlayPlistReading::joined(e.txtKeys, ",") + ")";
        if constexpr (std::is_same_v<T, Event::DidPublish>)
          return "didPublish(" + e.type + ", " + e.name + ", " + std::to_string(e.port) + ")";
        if constexpr (std::is_same_v<T, Event::DidNotPublish>)
          return "didNotPublish(" + e.type + ", " + e.name + ", " + e.error + ")";
        if constexpr (std::is_same_v<T, Event::DidStop>)
          return "didStop(" + e.type + ", " + e.name + ", " + std::to_string(e.remainingServices) + ")";
      },
      event.value);
}

}  // namespace velmora
