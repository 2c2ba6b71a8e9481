#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "Platform/Queues/TimeSource.h"
#include "WDA/WDASendTrace.h"

class QTcpServer;
class QTcpSocket;

namespace velmora {

class SerialQueue;

// This computer's end of the phone keyboard extension's text channel: a server that
// serves one connection and sends it one JSON object per line. It carries
// typed text, passwords included, so it listens on 127.0.0.1 only and
// advertises nothing.
class KeyboardExtSocket {
 public:
  KeyboardExtSocket();
  ~KeyboardExtSocket();
  KeyboardExtSocket(const KeyboardExtSocket&) = delete;
  KeyboardExtSocket& operator=(const KeyboardExtSocket&) = delete;

  // Listens on 127.0.0.1 at `port` (0: a free one); the port bound, or none.
  std::optional<std::uint16_t> startListening(std::uint16_t port = 0);
  void stopListening();
  // Not to be read from the socket's own queue.
  bool isConnected() const;
  // Called on the socket's queue.
  void setOnStateChange(std::function<void(bool)> callback);

  void sendInsert(const std::string& text);
  void sendDelete(int count);
  void sendPaste();

 private:
  void send(const nlohmann::ordered_json& message);
  void accept();
  void handleDisconnect(QTcpSocket* connection);
  void handleBytesWritten(QTcpSocket* connection, std::int64_t bytes);

  std::unique_ptr<SerialQueue> queue_;
  // Queue only.
  QTcpServer* listener_ = nullptr;
  QTcpSocket* connection_ = nullptr;
  std::function<void(bool)> onStateChange_;
  bool connected_ = false;
  WDASendTrace trace_{"keyboardExt"};
};

}  // namespace velmora
