/*
 * Opens, accepts and names AF_UNIX sequenced-packet sockets in one folder, and hands back plain
 * descriptors or an errno value. listen and connect build their path through unixAddress before
 * they create a socket, so a path that is too long costs no descriptor. accept works the other way
 * round and recovers an address from the name the peer bound. The descriptors are non-blocking and
 * close-on-exec, and closing them on success is left to the caller.
 */
#include "Platform/Bluetooth/UnixSeqpacketSocketFactory.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora {

namespace {

std::expected<sockaddr_un, int> unixAddress(const std::filesystem::path& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The zeroed sun_path has to keep one byte for its terminator, hence >= and not >: where it
  // holds 108 bytes, a path of 107 fits and one of 108 is refused.
  if (text.size() >= sizeof sa.sun_path) return std::unexpected(ENAMETOOLONG);
  std::memcpy(sa.sun_path, text.data(), text.size());
  return sa;
}

}  // namespace

UnixSeqpacketSocketFactory::UnixSeqpacketSocketFactory(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::expected<int, int> UnixSeqpacketSocketFactory::listen(std::uint16_t psm) {
  const auto path = folder_ / ("velmora-" + std::to_string(psm));
  auto sa = unixAddress(path);
  if (!sa) return std::unexpected(sa.error());
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  // A name left behind by an earlier run; only a socket is replaced.
  std::error_code ignored;
  if (std::filesystem::is_socket(std::filesystem::symlink_status(path, ignored)))
    std::filesystem::remove(path, ignored);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&*sa), sizeof *sa) != 0 || ::listen(fd, 4) != 0) {
    // close may overwrite errno, so the cause of the failure is kept first.
    int error = errno;
    ::close(fd);
    return std::unexpected(error);
  }
  return fd;
}

std::expected<int, int> UnixSeqpacketSocketFactory::connect(const std::string& address, std::uint16_t psm) {
  // A slash in the address could lead the path out of the folder.
  if (address.empty() || address.find('/') != std::string::npos) return std::unexpected(EINVAL);
  auto sa = unixAddress(folder_ / (address + "-" + std::to_string(psm)));
  if (!sa) return std::unexpected(sa.error());
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&*sa), sizeof *sa) != 0 && errno != EINPROGRESS && errno != EAGAIN) {
    int error = errno;
    ::close(fd);
    return std::unexpected(error);
  }
  return fd;
}

std::expected<BluetoothSocketFactory::Accepted, int> UnixSeqpacketSocketFactory::accept(int listeningFd) {
  sockaddr_un sa{};
  socklen_t length = sizeof sa;
  int fd = ::accept4(listeningFd, reinterpret_cast<sockaddr*>(&sa), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  Accepted accepted{fd, {}};
  // The kernel sets length to the size of the peer's name. A peer that bound none brings no path
  // bytes, and its address stays empty.
  const std::size_t pathLength =
      length > offsetof(sockaddr_un, sun_path) ? length - offsetof(sockaddr_un, sun_path) : 0;
  if (pathLength > 0 && sa.sun_path[0] != '\0') {
    std::string name = std::filesystem::path(std::string(sa.sun_path, strnlen(sa.sun_path, pathLength))).filename();
    // "AA:BB:CC:DD:EE:FF-..." or "aa-bb-cc-dd-ee-ff-...": a whole address
    // first; otherwise whatever comes before the first dash.
    constexpr std::size_t addressLength = 17;
    // "phone-17" is too short for a whole address and gives "phone"; a name that starts with its
    // dash gives no address.
    if (name.size() > addressLength && name[addressLength] == '-') accepted.address = name.substr(0, addressLength);
    else if (auto dash = name.find('-'); dash != std::string::npos && dash > 0) accepted.address = name.substr(0, dash);
  }
  return accepted;
}

bool UnixSeqpacketSocketFactory::meetsSecurity(int) { return linksSecure_; }

}  // namespace velmora
