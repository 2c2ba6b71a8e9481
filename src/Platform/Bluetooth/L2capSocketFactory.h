#pragma once

#include "Platform/Bluetooth/BluetoothSocketFactory.h"

namespace velmora {

// L2CAP SOCK_SEQPACKET sockets of the kernel's Bluetooth stack, with
// BT_SECURITY medium set before bind or connect. Where the kernel has no
// Bluetooth, every call fails with EAFNOSUPPORT.
class L2capSocketFactory final : public BluetoothSocketFactory {
 public:
  std::expected<int, int> listen(std::uint16_t psm) override;
  std::expected<int, int> connect(const std::string& address, std::uint16_t psm) override;
  std::expected<Accepted, int> accept(int listeningFd) override;
  bool meetsSecurity(int fd) override;
  std::string description() const override { return "L2CAP"; }
};

}  // namespace velmora
