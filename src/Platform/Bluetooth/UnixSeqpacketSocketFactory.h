#pragma once

#include <filesystem>

#include "Platform/Bluetooth/BluetoothSocketFactory.h"

namespace velmora {

// HID channels as AF_UNIX SOCK_SEQPACKET sockets in one folder: Velmora
// listens on "velmora-PSM"; an outgoing open connects to "ADDRESS-PSM"; a
// phone that connects in binds its end to a name beginning "ADDRESS-", which
// is how an accepted channel learns its address.
class UnixSeqpacketSocketFactory final : public BluetoothSocketFactory {
 public:
  explicit UnixSeqpacketSocketFactory(std::filesystem::path folder);

  std::expected<int, int> listen(std::uint16_t psm) override;
  std::expected<int, int> connect(const std::string& address, std::uint16_t psm) override;
  std::expected<Accepted, int> accept(int listeningFd) override;
  bool meetsSecurity(int fd) override;
  std::string description() const override { return folder_.string(); }

  const std::filesystem::path& folder() const { return folder_; }
  // Tests: makes accepted and connected channels report a link below medium.
  void setLinksSecure(bool secure) { linksSecure_ = secure; }

 private:
  std::filesystem::path folder_;
  bool linksSecure_ = true;
};

}  // namespace velmora
