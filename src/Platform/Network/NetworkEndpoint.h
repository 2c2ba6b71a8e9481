#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// A network host as the AirPlay servers see it: a name, an IPv4 address or
// an IPv6 address. Two hosts are the same host when they are the same name,
// or the same address once an IPv4-mapped IPv6 address is taken as the IPv4
// address it carries (a dual-stack listener reports IPv4 peers that way).
class NetworkHost {
 public:
  enum class Kind { name, ipv4, ipv6 };

  static NetworkHost fromName(std::string name);
  // A numeric address (IPv6 may carry "%scope"); no value for anything else.
  static std::optional<NetworkHost> fromAddressText(std::string_view text);
  // A numeric address when the text is one, otherwise a name.
  static NetworkHost fromText(std::string_view text);
  // The address of an AF_INET or AF_INET6 socket address; no value otherwise.
  static std::optional<NetworkHost> fromSocketAddress(const sockaddr* address, socklen_t length);

  Kind kind() const { return kind_; }
  // A name as given, an address in its standard textual form.
  std::string text() const;
  // For an IPv4-mapped IPv6 address, the IPv4 address; otherwise this host.
  NetworkHost unmapped() const;

  // Same host (see above); the scope of an IPv6 address counts only when both have one.
  bool operator==(const NetworkHost& other) const;

 private:
  NetworkHost() = default;
  Kind kind_ = Kind::name;
  std::string name_;
  std::array<std::uint8_t, 16> bytes_{};  // 4 used for IPv4
  std::uint32_t scopeId_ = 0;
};

// Where a connection comes from: a host and a port, or something else (a
// service or a path) that has only a description.
class NetworkEndpoint {
 public:
  static NetworkEndpoint hostPort(NetworkHost host, std::uint16_t port);
  static NetworkEndpoint other(std::string description);

  const std::optional<NetworkHost>& host() const { return host_; }
  std::uint16_t port() const { return port_; }
  // "host:port" ("[v6]:port" for IPv6), or the description given.
  std::string description() const;

 private:
  NetworkEndpoint() = default;
  std::optional<NetworkHost> host_;
  std::uint16_t port_ = 0;
  std::string description_;
};

}  // namespace velmora
