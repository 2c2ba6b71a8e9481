#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace velmora {

// Makes the sockets of HID channels: L2CAP in production, AF_UNIX
// SOCK_SEQPACKET in the loopback back-end and in tests. Every socket is
// non-blocking and close-on-exec; errors are errno values.
class BluetoothSocketFactory {
 public:
  struct Accepted {
    int fd = -1;
    std::string address;  // empty when the peer gave none
  };

  virtual ~BluetoothSocketFactory() = default;

  // A listening socket for the PSM, at security medium or higher.
  virtual std::expected<int, int> listen(std::uint16_t psm) = 0;
  // A socket whose connect to the address and PSM has started (it may still
  // be in progress: wait until it is writable, then read SO_ERROR).
  virtual std::expected<int, int> connect(const std::string& address, std::uint16_t psm) = 0;
  virtual std::expected<Accepted, int> accept(int listeningFd) = 0;
  // Whether a connected socket's link is encrypted and authenticated
  // (security medium or higher).
  virtual bool meetsSecurity(int fd) = 0;
  virtual std::string description() const = 0;
};

}  // namespace velmora
