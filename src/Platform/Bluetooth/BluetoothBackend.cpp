/*
 * Implements the parts of a back-end that do not depend on the stack behind it, using the virtual
 * devices() for lookups and one BluetoothChannelHub for sockets. setSocketFactory() has to run
 * first, because the listen, open and cancel calls dereference the hub it creates. An incoming
 * channel is checked by the hub, which calls back into isPairedAddress(), and then leaves through
 * this object's own channelAccepted signal.
 */
#include "Platform/Bluetooth/BluetoothBackend.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "Platform/Bluetooth/BluetoothL2CAPChannel.h"

namespace velmora {

namespace {

// Makes spellings comparable: "aa-bb-cc-dd-ee-ff" becomes "AA:BB:CC:DD:EE:FF". The cast is needed
// because toupper is undefined for negative char values.
std::string upperColonForm(std::string address) {
  for (char& c : address) c = c == '-' ? ':' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return address;
}

}  // namespace

std::optional<BluetoothBackend::Device> BluetoothBackend::device(const std::string& path) const {
  for (auto& d : devices())
    if (d.path == path) return d;
  return std::nullopt;
}

void BluetoothBackend::setSocketFactory(std::shared_ptr<BluetoothSocketFactory> factory) {
  channels_ = std::make_unique<BluetoothChannelHub>(
      std::move(factory), [this](const std::string& address) { return isPairedAddress(address); });
  connect(channels_.get(), &BluetoothChannelHub::channelAccepted, this, &BluetoothBackend::channelAccepted);
}

bool BluetoothBackend::isPairedAddress(const std::string& address) const {
  const std::string wanted = upperColonForm(address);
  // Kept in a local because each devices() call returns a new vector, and begin and end must
  // belong to the same one.
  auto all = devices();
  return std::any_of(all.begin(), all.end(),
                     [&](const Device& d) { return d.paired && upperColonForm(d.address) == wanted; });
}

std::expected<void, BluetoothBackend::Error> BluetoothBackend::listenForHIDChannels() {
  for (std::uint16_t psm : {hidControlPSM, hidInterruptPSM}) {
    if (auto listening = channels_->listen(psm); !listening) {
      const int error = listening.error();
      // All or nothing: if PSM 17 listens and 19 fails, 17 is closed again.
      channels_->stopListening();
      if (error == EAFNOSUPPORT || error == EPROTONOSUPPORT)
        return std::unexpected(Error{"org.bluez.Error.NotAvailable", "no Bluetooth"});
      return std::unexpected(
          Error{"org.bluez.Error.Failed", "cannot listen on PSM " + std::to_string(psm) + ": " + std::strerror(error)});
    }
  }
  return {};
}

std::uint64_t BluetoothBackend::openChannel(const std::string& address, std::uint16_t psm, OpenCompletion completion) {
  return channels_->open(address, psm, std::move(completion));
}

bool BluetoothBackend::cancelOpen(std::uint64_t openID) { return channels_->cancel(openID); }

}  // namespace velmora
