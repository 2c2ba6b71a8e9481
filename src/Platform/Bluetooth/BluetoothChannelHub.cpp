/*
 * Turns socket readiness into HID channels, in both directions. A readable listener leads to
 * acceptReady(), which vets the peer and emits either channelAccepted or channelRejected. An
 * outgoing open waits in opens_ under its ID until the socket turns writable or a queued failure
 * arrives, and both end in openFinished(). A descriptor belongs to its Listener or PendingOpen
 * until a BluetoothL2CAPChannel takes it over.
 */
#include "Platform/Bluetooth/BluetoothChannelHub.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QMetaObject>
#include <QPointer>
#include <QSocketNotifier>
#include <cerrno>

#include "Platform/Bluetooth/BluetoothL2CAPChannel.h"

namespace velmora {

struct BluetoothChannelHub::Listener {
  int fd = -1;
  std::unique_ptr<QSocketNotifier> notifier;
  ~Listener() {
    // The notifier goes first, so that it never watches a descriptor that is closed or whose
    // number has been reused.
    notifier.reset();
    if (fd >= 0) ::close(fd);
  }
};

struct BluetoothChannelHub::PendingOpen {
  int fd = -1;
  std::string address;
  std::uint16_t psm = 0;
  OpenCompletion completion;
  std::unique_ptr<QSocketNotifier> notifier;
  ~PendingOpen() {
    notifier.reset();
    if (fd >= 0) ::close(fd);
  }
};

BluetoothChannelHub::BluetoothChannelHub(std::shared_ptr<BluetoothSocketFactory> factory, PairedCheck isPaired,
                                         QObject* parent)
    : QObject(parent), factory_(std::move(factory)), isPaired_(std::move(isPaired)) {}

// Defined here because destroying the two maps needs the complete Listener and PendingOpen types.
BluetoothChannelHub::~BluetoothChannelHub() = default;

std::expected<void, int> BluetoothChannelHub::listen(std::uint16_t psm) {
  if (listeners_.contains(psm)) return {};
  auto fd = factory_->listen(psm);
  if (!fd) return std::unexpected(fd.error());
  auto listener = std::make_unique<Listener>();
  listener->fd = *fd;
  listener->notifier = std::make_unique<QSocketNotifier>(*fd, QSocketNotifier::Read);
  connect(listener->notifier.get(), &QSocketNotifier::activated, this, [this, psm] { acceptReady(psm); });
  listeners_[psm] = std::move(listener);
  return {};
}

void BluetoothChannelHub::stopListening() { listeners_.clear(); }

void BluetoothChannelHub::acceptReady(std::uint16_t psm) {
  auto it = listeners_.find(psm);
  if (it == listeners_.end()) return;
  auto accepted = factory_->accept(it->second->fd);
  if (!accepted) return;  // EAGAIN, or a peer that left before accept
  std::string reason;
  // The first failing check gives the reason. Without a PairedCheck every peer is refused.
  if (accepted->address.empty()) reason = "peer has no address";
  else if (!isPaired_ || !isPaired_(accepted->address)) reason = "peer is not paired";
  else if (!factory_->meetsSecurity(accepted->fd)) reason = "link security below medium";
  if (!reason.empty()) {
    ::close(accepted->fd);
    emit channelRejected(accepted->address, psm, reason);
    return;
  }
  // The channel now owns the socket. If no receiver keeps the shared_ptr, the channel is destroyed
  // after the emit and closes it.
  emit channelAccepted(std::make_shared<BluetoothL2CAPChannel>(accepted->fd, accepted->address, psm));
}

std::uint64_t BluetoothChannelHub::open(const std::string& address, std::uint16_t psm, OpenCompletion completion) {
  const std::uint64_t openID = nextOpenID_++;
  auto pending = std::make_unique<PendingOpen>();
  pending->address = address;
  pending->psm = psm;
  pending->completion = std::move(completion);
  auto fd = factory_->connect(address, psm);
  if (!fd) {
    // Reported like any other failure: later, on the main thread.
    const int error = fd.error();
    // Stored without a descriptor or notifier, so that cancel() still works until the queued call
    // runs.
    opens_[openID] = std::move(pending);
    QMetaObject::invokeMethod(
        this, [this, openID, error] { openFinished(openID, error); }, Qt::QueuedConnection);
    return openID;
  }
  pending->fd = *fd;
  pending->notifier = std::make_unique<QSocketNotifier>(*fd, QSocketNotifier::Write);
  connect(pending->notifier.get(), &QSocketNotifier::activated, this, [this, openID, fd = *fd] {
    // Writable only means that the connect has ended. SO_ERROR tells how: 0 for success, or an
    // errno such as ECONNREFUSED.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    openFinished(openID, error);
  });
  opens_[openID] = std::move(pending);
  return openID;
}

// Erasing the entry closes its socket and drops its completion. A failure already queued for this
// ID then finds nothing, and IDs are not reused.
bool BluetoothChannelHub::cancel(std::uint64_t openID) { return opens_.erase(openID) > 0; }

void BluetoothChannelHub::openFinished(std::uint64_t openID, int status) {
  auto it = opens_.find(openID);
  if (it == opens_.end()) return;  // cancelled
  // Taken out of the map before the completion runs, so the completion may call open() or cancel()
  // freely; cancelling this same ID then returns false.
  std::unique_ptr<PendingOpen> pending = std::move(it->second);
  opens_.erase(it);
  // Must go before the channel is made, which puts its own write notifier on the same descriptor.
  pending->notifier.reset();
  std::shared_ptr<BluetoothL2CAPChannel> channel;
  // A connected link that is too weak is reported as EACCES, and its socket closes with pending.
  if (status == 0 && !factory_->meetsSecurity(pending->fd)) status = EACCES;
  if (status == 0) {
    channel = std::make_shared<BluetoothL2CAPChannel>(pending->fd, pending->address, pending->psm);
    // Ownership has passed to the channel; otherwise ~PendingOpen would close a socket in use.
    pending->fd = -1;
  }
  if (pending->completion) pending->completion(status, std::move(channel));
}

}  // namespace velmora
