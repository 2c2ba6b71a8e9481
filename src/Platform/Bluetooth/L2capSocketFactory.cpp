/*
 * Makes the kernel's L2CAP sockets for listening and connecting, and judges the security of
 * connected ones. listen() and connect() both start from securedSocket(), so the security level is
 * requested before any bind or connect. Failures come back as errno values, and a socket that
 * fails during setup is closed before the function returns.
 */
#include "Platform/Bluetooth/L2capSocketFactory.h"

#include <bluetooth/bluetooth.h>
#include <bluetooth/l2cap.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora {

namespace {

std::expected<int, int> securedSocket() {
  int fd = ::socket(AF_BLUETOOTH, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, BTPROTO_L2CAP);
  if (fd < 0) return std::unexpected(errno);
  bt_security security{};
  security.level = BT_SECURITY_MEDIUM;
  if (::setsockopt(fd, SOL_BLUETOOTH, BT_SECURITY, &security, sizeof security) != 0) {
    // Saved first, because close() may overwrite errno.
    int error = errno;
    ::close(fd);
    return std::unexpected(error);
  }
  return fd;
}

sockaddr_l2 l2capAddress(const bdaddr_t& address, std::uint16_t psm) {
  sockaddr_l2 sa{};
  sa.l2_family = AF_BLUETOOTH;
  // The kernel expects the PSM in little-endian order: 17 (0x0011) is stored as the bytes 11 00 on
  // any host.
  sa.l2_psm = htobs(psm);
  bacpy(&sa.l2_bdaddr, &address);
  return sa;
}

}  // namespace

std::expected<int, int> L2capSocketFactory::listen(std::uint16_t psm) {
  auto fd = securedSocket();
  if (!fd) return fd;
  // The all-zero address is the Bluetooth wildcard, so the bind is not tied to one local adapter.
  bdaddr_t any{};
  sockaddr_l2 sa = l2capAddress(any, psm);
  if (::bind(*fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(*fd, 4) != 0) {
    int error = errno;
    ::close(*fd);
    return std::unexpected(error);
  }
  return fd;
}

std::expected<int, int> L2capSocketFactory::connect(const std::string& address, std::uint16_t psm) {
  bdaddr_t remote{};
  // str2ba() stops at a NUL, while size() counts the whole string, so text hidden behind an
  // embedded NUL is refused too. The 17 characters are six hex pairs and five separators.
  if (str2ba(address.c_str(), &remote) != 0 || address.size() != 17) return std::unexpected(EINVAL);
  auto fd = securedSocket();
  if (!fd) return fd;
  sockaddr_l2 sa = l2capAddress(remote, psm);
  // On a non-blocking socket EINPROGRESS is the normal start of a connect, so it counts as success
  // here and the caller learns the outcome later.
  if (::connect(*fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
    int error = errno;
    ::close(*fd);
    return std::unexpected(error);
  }
  return fd;
}

std::expected<BluetoothSocketFactory::Accepted, int> L2capSocketFactory::accept(int listeningFd) {
  sockaddr_l2 sa{};
  socklen_t length = sizeof sa;
  int fd = ::accept4(listeningFd, reinterpret_cast<sockaddr*>(&sa), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  // 17 characters of address text plus the terminating NUL.
  char text[18] = {};
  ba2str(&sa.l2_bdaddr, text);
  return Accepted{fd, text};
}

bool L2capSocketFactory::meetsSecurity(int fd) {
  bt_security security{};
  socklen_t length = sizeof security;
  // If the level cannot be read, the link counts as not secure.
  if (::getsockopt(fd, SOL_BLUETOOTH, BT_SECURITY, &security, &length) != 0) return false;
  return security.level >= BT_SECURITY_MEDIUM;
}

}  // namespace velmora
