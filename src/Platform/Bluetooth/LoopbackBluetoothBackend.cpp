/*
 * Simulates a Bluetooth stack in memory, with one adapter and at most one device. Most requests
 * change adapter_ or phone_, emit the matching signal straight away and then pass their completion
 * to finish(), which queues it; a listener therefore sees the change before the requester gets its
 * answer. Requests that name an unknown device path fail with the error from noSuchDevice().
 * Channels use Unix sockets through the shared factory_, and a published service record is written
 * to a file in folder_.
 */
#include "Platform/Bluetooth/LoopbackBluetoothBackend.h"

#include <unistd.h>

#include <QMetaObject>
#include <QPointer>

#include "Platform/Bluetooth/UnixSeqpacketSocketFactory.h"
#include "Platform/Core/FileSafety.h"

namespace velmora {

namespace {

// "AA:BB:CC:DD:EE:FF" gives "/loopback/hci0/dev_AA_BB_CC_DD_EE_FF". Letter case is kept, so the
// same address in lower case gives a different path.
std::string devicePathFor(const std::string& address) {
  std::string path = "/loopback/hci0/dev_";
  for (char c : address) path += (c == ':' || c == '-') ? '_' : c;
  return path;
}

BluetoothBackend::Error noSuchDevice() { return {"org.bluez.Error.DoesNotExist", "no such device"}; }

}  // namespace

// folder_ is declared before factory_ and so is initialised first; the factory must be given the
// member, since the parameter has been moved from. An empty pairedAddress leaves the back-end
// without a device.
LoopbackBluetoothBackend::LoopbackBluetoothBackend(std::filesystem::path folder, std::string pairedAddress,
                                                   std::string pairedName, QObject* parent)
    : BluetoothBackend(parent),
      folder_(std::move(folder)),
      factory_(std::make_shared<UnixSeqpacketSocketFactory>(folder_)) {
  setSocketFactory(factory_);
  // Set before phone_, which copies the adapter's path.
  adapter_ = Adapter{"/loopback/hci0", "00:00:00:00:00:00", "Velmora loopback", true, false, false, false, 0x002540};
  if (!pairedAddress.empty())
    phone_ = Device{devicePathFor(pairedAddress), adapter_.path, pairedAddress, pairedName, true, false, true};
}

LoopbackBluetoothBackend::~LoopbackBluetoothBackend() = default;

void LoopbackBluetoothBackend::start() {
  if (started_) return;
  started_ = true;
  // Queued, so that receivers connected right after start() returns still get these signals.
  QMetaObject::invokeMethod(
      this,
      [this] {
        emit serviceAvailabilityChanged(true);
        emit adapterChanged();
        // Checked when the queued call runs, so a device removed in the meantime is not announced.
        if (phone_) emit deviceAdded(*phone_);
      },
      Qt::QueuedConnection);
}

std::vector<BluetoothBackend::Device> LoopbackBluetoothBackend::devices() const {
  if (!phone_) return {};
  return {*phone_};
}

// The pointer leads into phone_ and dangles once removeDevice() has reset it, so do not keep it.
BluetoothBackend::Device* LoopbackBluetoothBackend::find(const std::string& path) {
  return phone_ && phone_->path == path ? &*phone_ : nullptr;
}

// Answers a request from the event loop, never from inside the request itself. With no error given
// the completion reports success. Since this object is the call's context, a completion still
// queued when the back-end is destroyed is dropped.
void LoopbackBluetoothBackend::finish(Completion completion, std::optional<Error> error) {
  QMetaObject::invokeMethod(
      this,
      [completion = std::move(completion), error] {
        if (completion) completion(error);
      },
      Qt::QueuedConnection);
}

void LoopbackBluetoothBackend::setPowered(bool powered, Completion completion) {
  adapter_.powered = powered;
  // Emitted even when the value stays the same, as in the next two setters.
  emit adapterChanged();
  finish(std::move(completion));
}

void LoopbackBluetoothBackend::setDiscovering(bool discovering, Completion completion) {
  adapter_.discovering = discovering;
  emit adapterChanged();
  finish(std::move(completion));
}

void LoopbackBluetoothBackend::setDiscoverable(bool discoverable, Completion completion) {
  adapter_.discoverable = discoverable;
  // Both flags move together, as the interface promises.
  adapter_.pairable = discoverable;
  emit adapterChanged();
  finish(std::move(completion));
}

// Pairing succeeds at once, without asking the agent delegate. A second attempt on a paired device
// is answered with AlreadyExists and emits nothing.
void LoopbackBluetoothBackend::pairDevice(const std::string& devicePath, Completion completion) {
  Device* device = find(devicePath);
  if (!device) return finish(std::move(completion), noSuchDevice());
  if (device->paired) return finish(std::move(completion), Error{"org.bluez.Error.AlreadyExists", "Already Paired"});
  device->paired = true;
  emit deviceChanged(*device, {"Paired"});
  finish(std::move(completion));
}

void LoopbackBluetoothBackend::forgetPairing() {
  if (!phone_ || !phone_->paired) return;
  // Only this flag changes; connected and trusted keep their values. From here on
  // isPairedAddress() is false for the phone, so the hub refuses its new channels.
  phone_->paired = false;
  emit deviceChanged(*phone_, {"Paired"});
}

// Always ends in an error: pairDevice() completes the pairing within the call, so there is never
// one left to cancel.
void LoopbackBluetoothBackend::cancelPairing(const std::string& devicePath, Completion completion) {
  if (!find(devicePath)) return finish(std::move(completion), noSuchDevice());
  finish(std::move(completion), Error{"org.bluez.Error.DoesNotExist", "no pairing in progress"});
}

void LoopbackBluetoothBackend::connectDevice(const std::string& devicePath, Completion completion) {
  Device* device = find(devicePath);
  if (!device) return finish(std::move(completion), noSuchDevice());
  // Connecting twice succeeds, but only a real change is signalled. Only the flag is set; no
  // channel is opened.
  if (!device->connected) {
    device->connected = true;
    emit deviceChanged(*device, {"Connected"});
  }
  finish(std::move(completion));
}

void LoopbackBluetoothBackend::disconnectDevice(const std::string& devicePath, Completion completion) {
  Device* device = find(devicePath);
  if (!device) return finish(std::move(completion), noSuchDevice());
  // Likewise, only the flag is cleared; channels that are open stay open.
  if (device->connected) {
    device->connected = false;
    emit deviceChanged(*device, {"Connected"});
  }
  finish(std::move(completion));
}

void LoopbackBluetoothBackend::removeDevice(const std::string& devicePath, Completion completion) {
  if (!find(devicePath)) return finish(std::move(completion), noSuchDevice());
  // Copied before the reset, because receivers of deviceRemoved need the last known state. Nothing
  // in this class fills phone_ again, so later requests for this path fail.
  Device last = *phone_;
  phone_.reset();
  emit deviceRemoved(last);
  finish(std::move(completion));
}

void LoopbackBluetoothBackend::setTrusted(const std::string& devicePath, bool trusted, Completion completion) {
  Device* device = find(devicePath);
  if (!device) return finish(std::move(completion), noSuchDevice());
  device->trusted = trusted;
  emit deviceChanged(*device, {"Trusted"});
  finish(std::move(completion));
}

void LoopbackBluetoothBackend::setHoldsPublications(bool hold) {
  holdPublications_ = hold;
  if (hold) return;
  // holdPublications_ is already false here, so each replayed call publishes instead of joining
  // the queue again. Records are replayed in the order they arrived, so publishedRecord_ ends up
  // as the last one written successfully.
  auto held = std::move(held_);
  held_.clear();
  for (auto& [record, completion] : held) registerServiceRecord(record, std::move(completion));
}

void LoopbackBluetoothBackend::registerServiceRecord(const std::string& recordXml, Completion completion) {
  if (holdPublications_) {
    // No answer is given yet; the completion waits with its record until holding stops.
    held_.emplace_back(recordXml, std::move(completion));
    return;
  }
  std::string error;
  int fd = openPrivateFile(folder_ / "velmora-sdp-record.xml", true, error);
  if (fd < 0) return finish(std::move(completion), Error{"org.bluez.Error.Failed", error});
  // A short write counts as failure too: 300 of 500 bytes is reported as an error, just like -1.
  const bool written = ::write(fd, recordXml.data(), recordXml.size()) == static_cast<ssize_t>(recordXml.size());
  ::close(fd);
  if (!written) return finish(std::move(completion), Error{"org.bluez.Error.Failed", "cannot write the record"});
  // Updated only after a full write, so a failed attempt leaves the previous value in place.
  publishedRecord_ = recordXml;
  finish(std::move(completion));
}

void LoopbackBluetoothBackend::setDefaultAgent(bool isDefault, Completion completion) {
  // Only remembered, for isDefaultAgent(); the request itself cannot fail.
  defaultAgent_ = isDefault;
  finish(std::move(completion));
}

}  // namespace velmora
