#pragma once

#include <optional>
#include <string>
#include <variant>

namespace velmora {

// The classic path's connection to the phone.
struct ConnectionState {
  struct Disconnected {
    bool operator==(const Disconnected&) const = default;
  };
  struct Connecting {
    bool operator==(const Connecting&) const = default;
  };
  struct Usb {
    std::string host;
    int port = 0;
    std::optional<std::string> deviceID;
    bool operator==(const Usb&) const = default;
  };
  struct Wifi {
    std::string host;
    int port = 0;
    bool operator==(const Wifi&) const = default;
  };
  struct Failed {
    std::string error;
    bool operator==(const Failed&) const = default;
  };

  std::variant<Disconnected, Connecting, Usb, Wifi, Failed> value;

  static ConnectionState disconnected() { return {Disconnected{}}; }
  static ConnectionState connecting() { return {Connecting{}}; }
  static ConnectionState usb(std::string host, int port, std::optional<std::string> deviceID) {
    return {Usb{std::move(host), port, std::move(deviceID)}};
  }
  static ConnectionState wifi(std::string host, int port) { return {Wifi{std::move(host), port}}; }
  static ConnectionState failed(std::string error) { return {Failed{std::move(error)}}; }

  // usb and wifi count as connected.
  bool isConnected() const { return std::holds_alternative<Usb>(value) || std::holds_alternative<Wifi>(value); }
  bool operator==(const ConnectionState&) const = default;
};

// The case name, followed for cases with values by the labelled values in parentheses.
std::string toString(const ConnectionState& state);

}  // namespace velmora
