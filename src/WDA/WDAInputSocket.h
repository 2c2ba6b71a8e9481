#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "Platform/Queues/TimeSource.h"
#include "WDA/WDASendTrace.h"

class QTcpSocket;

namespace velmora {

class SerialQueue;

// The fast input channel to the automation server: a TCP client that sends
// one JSON object per line and reads nothing back. It reports when it becomes
// connected or loses the connection, and retries two seconds after a failure
// until disconnect(). Sends are fire-and-forget: a message sent while not
// connected is dropped, so callers check isConnected first.
class WDAInputSocket {
 public:
  // `time` drives the retry (tests inject a manual clock).
  WDAInputSocket(std::string host, std::uint16_t port, std::shared_ptr<TimeSource> time = nullptr);
  ~WDAInputSocket();
  WDAInputSocket(const WDAInputSocket&) = delete;
  WDAInputSocket& operator=(const WDAInputSocket&) = delete;

  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }

  void connect();
  void disconnect();
  // Not to be read from the socket's own queue.
  bool isConnected() const;
  // Called on the socket's queue: true once per connection made, false once
  // per established connection lost.
  void setOnStateChange(std::function<void(bool)> callback);

  void sendTap(double x, double y);
  void sendKeys(const std::string& text, std::optional<int> frequency = std::nullopt,
                std::optional<int> modifierFlags = std::nullopt);
  void sendTypeKey(const std::string& key, int modifierFlags);
  void sendSwipe(double fromX, double fromY, double toX, double toY, int duration);
  void sendButtonPress(const std::string& name);

  // The line a message travels as; none when it cannot be written (a number
  // that is not finite).
  static std::optional<std::string> line(const nlohmann::ordered_json& message);
  // Outgoing bytes the socket keeps for a peer that does not read; messages
  // beyond this are dropped like those sent while not connected.
  static constexpr std::int64_t maximumUnsentBytes = 1048576;

 private:
  void send(const nlohmann::ordered_json& message);
  void connectOnQueue();
  void handleReady(std::uint64_t generation);
  void handleFailure(std::uint64_t generation, const std::string& description);
  void handleBytesWritten(std::uint64_t generation, std::int64_t bytes);
  void handleDisconnect();
  void dropConnection();
  void closeGracefully();

  std::string host_;
  std::uint16_t port_;
  std::unique_ptr<SerialQueue> queue_;
  // Queue only.
  QTcpSocket* connection_ = nullptr;
  std::uint64_t generation_ = 0;  // of the current connection; older ones are ignored
  WorkItemHandle reconnectWork_;
  std::function<void(bool)> onStateChange_;
  bool connected_ = false;
  bool disconnectRequested_ = false;
  WDASendTrace trace_{"wda"};
};

}  // namespace velmora
