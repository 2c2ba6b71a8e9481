/*
 * Turns addresses from text or from socket structures into one host value, and hosts back into
 * text. Text is tried as IPv4, then as IPv6 with an optional scope, and whatever parses as neither
 * can still be kept as a name. Address bytes stay in network order from parsing through printing,
 * so no step swaps them. Comparison first reduces IPv4-mapped IPv6 addresses to IPv4, while the
 * stored host and its printed text keep the form they arrived in.
 */
#include "Platform/Network/NetworkEndpoint.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace velmora {

namespace {

// The first 12 bytes of an IPv4-mapped IPv6 address (::ffff:a.b.c.d); the IPv4 address is the 4
// bytes that follow.
constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

std::optional<std::uint32_t> scopeFromText(std::string_view scope) {
  if (scope.empty()) return std::nullopt;
  std::uint32_t index = 0;
  auto [p, ec] = std::from_chars(scope.data(), scope.data() + scope.size(), index);
  // The number must use up the whole scope: "3" is index 3, while "3x" stops early and is looked
  // up as an interface name instead.
  if (ec == std::errc() && p == scope.data() + scope.size()) return index;
  std::string name(scope);
  index = if_nametoindex(name.c_str());
  if (index == 0) return std::nullopt;
  return index;
}

}  // namespace

NetworkHost NetworkHost::fromName(std::string name) {
  NetworkHost host;
  host.kind_ = Kind::name;
  host.name_ = std::move(name);
  return host;
}

std::optional<NetworkHost> NetworkHost::fromAddressText(std::string_view text) {
  NetworkHost host;
  std::string address(text);
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    host.kind_ = Kind::ipv4;
    std::memcpy(host.bytes_.data(), &v4, 4);
    return host;
  }
  std::string_view scope;
  if (auto percent = address.find('%'); percent != std::string::npos) {
    // The scope is a view into the caller's text, not into the copy, so cutting the copy at '%' on
    // the next line leaves it intact.
    scope = text.substr(percent + 1);
    address.resize(percent);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return std::nullopt;
  host.kind_ = Kind::ipv6;
  std::memcpy(host.bytes_.data(), &v6, 16);
  if (!scope.empty()) {
    auto id = scopeFromText(scope);
    if (!id) return std::nullopt;
    host.scopeId_ = *id;
  }
  return host;
}

NetworkHost NetworkHost::fromText(std::string_view text) {
  if (auto address = fromAddressText(text)) return *address;
  return fromName(std::string(text));
}

std::optional<NetworkHost> NetworkHost::fromSocketAddress(const sockaddr* address, socklen_t length) {
  if (!address) return std::nullopt;
  NetworkHost host;
  // The length is checked before copying, so a truncated structure gives no value instead of a
  // read past its end.
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in v4;
    std::memcpy(&v4, address, sizeof v4);
    host.kind_ = Kind::ipv4;
    std::memcpy(host.bytes_.data(), &v4.sin_addr, 4);
    return host;
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 v6;
    std::memcpy(&v6, address, sizeof v6);
    host.kind_ = Kind::ipv6;
    std::memcpy(host.bytes_.data(), &v6.sin6_addr, 16);
    host.scopeId_ = v6.sin6_scope_id;
    return host;
  }
  return std::nullopt;
}

std::string NetworkHost::text() const {
  char buffer[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
  switch (kind_) {
    case Kind::name: return name_;
    case Kind::ipv4: inet_ntop(AF_INET, bytes_.data(), buffer, sizeof buffer); return buffer;
    case Kind::ipv6: {
      inet_ntop(AF_INET6, bytes_.data(), buffer, sizeof buffer);
      std::string out = buffer;
      if (scopeId_ != 0) {
        char name[IF_NAMESIZE] = {};
        out += '%';
        // An index whose interface has no name now is printed as a number, which scopeFromText
        // also accepts.
        out += if_indextoname(scopeId_, name) ? std::string(name) : std::to_string(scopeId_);
      }
      return out;
    }
  }
  return {};
}

NetworkHost NetworkHost::unmapped() const {
  if (kind_ != Kind::ipv6 || !std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes_.begin())) return *this;
  NetworkHost host;
  host.kind_ = Kind::ipv4;
  // Bytes 12 to 15 become bytes 0 to 3, where the IPv4 code looks for them; any scope is dropped.
  std::copy(bytes_.begin() + 12, bytes_.end(), host.bytes_.begin());
  return host;
}

bool NetworkHost::operator==(const NetworkHost& other) const {
  NetworkHost a = unmapped(), b = other.unmapped();
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::name: return a.name_ == b.name_;
    case Kind::ipv4: return std::equal(a.bytes_.begin(), a.bytes_.begin() + 4, b.bytes_.begin());
    case Kind::ipv6:
      // Scope 0 means none was given and matches any other: 0 equals 2 and 0 equals 3, yet 2 and 3
      // differ.
      if (a.scopeId_ != 0 && b.scopeId_ != 0 && a.scopeId_ != b.scopeId_) return false;
      return a.bytes_ == b.bytes_;
  }
  return false;
}

NetworkEndpoint NetworkEndpoint::hostPort(NetworkHost host, std::uint16_t port) {
  NetworkEndpoint endpoint;
  endpoint.host_ = std::move(host);
  endpoint.port_ = port;
  return endpoint;
}

NetworkEndpoint NetworkEndpoint::other(std::string description) {
  NetworkEndpoint endpoint;
  endpoint.description_ = std::move(description);
  return endpoint;
}

std::string NetworkEndpoint::description() const {
  if (!host_) return description_;
  std::string host = host_->text();
  // The brackets keep the address's own colons apart from the one before the port.
  if (host_->kind() == NetworkHost::Kind::ipv6) host = "[" + host + "]";
  return host + ":" + std::to_string(port_);
}

}  // namespace velmora
