#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "Platform/Core/Bytes.h"

namespace velmora {

class DispatchQueue;

// One DNS-SD service published through avahi-daemon. Avahi answers on a
// thread of its own; every callback is delivered on the queue given at
// creation, and after stop() or a failure no callback but the one that
// ended the service is delivered. A name taken by another service on the
// network is replaced by Avahi's alternative name, which didPublish reports.
class BonjourService {
 public:
  struct Error {
    int code = 0;  // Avahi's error code
    std::string message;
    // No avahi-daemon (or no system bus) to register with: worth trying again later.
    bool daemonMissing = false;
  };
  struct Callbacks {
    std::function<void(const std::string& publishedName)> didPublish;
    std::function<void(const Error& error)> didNotPublish;
    // After stop(), and when the daemon goes away under a published service.
    std::function<void()> didStop;
  };

  BonjourService(DispatchQueue& queue, std::string domain, std::string type, std::string name, std::uint16_t port,
                 std::map<std::string, Bytes> txtRecord, Callbacks callbacks);
  ~BonjourService();
  BonjourService(const BonjourService&) = delete;
  BonjourService& operator=(const BonjourService&) = delete;

  // Call both on the queue's thread.
  void publish();
  void stop();

  const std::string& domain() const;
  const std::string& type() const;
  // The requested name until didPublish reports the name as published.
  const std::string& name() const;
  std::uint16_t port() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmora
