#include "Platform/Bluetooth/BluetoothL2CAPChannel.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QMetaObject>
#include <QPointer>
#include <QSocketNotifier>
#include <cerrno>
#include <vector>

namespace velmora {

namespace {
// The largest L2CAP SDU.
constexpr std::size_t maximumMessage = 65535;

// On a seqpacket socket a 0-byte read is either an empty message or the
// peer's end; only the hang-up events tell them apart. Messages the peer
// sent before it hung up are still read first.
bool peerHasHungUp(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) != 1 || !(p.revents & (POLLHUP | POLLRDHUP))) return false;
  int queued = 0;
  return ::ioctl(fd, FIONREAD, &queued) != 0 || queued <= 0;
}
}  // namespace

BluetoothL2CAPChannel::BluetoothL2CAPChannel(int fd, std::string remoteAddress, std::uint16_t psm, QObject* parent)
    : QObject(parent), fd_(fd), remoteAddress_(std::move(remoteAddress)), psm_(psm) {
  readNotifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
  connect(readNotifier_, &QSocketNotifier::activated, this, [this] { readReady(); });
  writeNotifier_ = new QSocketNotifier(fd_, QSocketNotifier::Write, this);
  writeNotifier_->setEnabled(false);
  connect(writeNotifier_, &QSocketNotifier::activated, this, [this] { writeReady(); });
}

BluetoothL2CAPChannel::~BluetoothL2CAPChannel() { close(); }

int BluetoothL2CAPChannel::write(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return ENOTCONN;
  if (bytes.size() > maximumMessage) return EMSGSIZE;
  ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent < 0) {
    int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      writeNotifier_->setEnabled(true);
      return EAGAIN;
    }
    return error;
  }
  // The socket holds the message now; the completion is reported like the
  // platform's asynchronous write, after the caller has returned.
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (fd_ >= 0) emit writeComplete(0);
      },
      Qt::QueuedConnection);
  return 0;
}

void BluetoothL2CAPChannel::close() {
  if (fd_ < 0) return;
  readNotifier_->setEnabled(false);
  writeNotifier_->setEnabled(false);
  ::close(fd_);
  fd_ = -1;
}

void BluetoothL2CAPChannel::readReady() {
  std::vector<std::uint8_t> buffer(maximumMessage);
  QPointer<BluetoothL2CAPChannel> self(this);
  // A bounded number of messages per wake-up keeps one busy peer from
  // starving the rest of the main thread.
  for (int i = 0; i < 64 && self && fd_ >= 0; ++i) {
    ssize_t received = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (received > 0) {
      emit dataReceived(QByteArray(reinterpret_cast<const char*>(buffer.data()), static_cast<qsizetype>(received)));
      continue;
    }
    if (received == 0) {
      if (peerHasHungUp(fd_)) {
        closeWithError(0);
        return;
      }
      continue;  // an empty message carries nothing for the link
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    closeWithError(errno);
    return;
  }
}

void BluetoothL2CAPChannel::writeReady() {
  writeNotifier_->setEnabled(false);
  emit queueSpaceAvailable();
}

void BluetoothL2CAPChannel::closeWithError(int error) {
  close();
  emit closed(error);
}

}  // namespace velmora
