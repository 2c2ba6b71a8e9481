/*
 * Turns BlueZ agent requests into a question for the user, a shown code or a refusal. The flow
 * flag, the chosen device and the prompt together gate questions and codes, while service
 * authorisation looks only at the saved address. A question waits in the single pending slot until
 * the user answers, a newer request replaces it, bluetoothd cancels, the flow ends or the agent is
 * destroyed. The prompt must be set before requests arrive, since without one each pairing request
 * is refused.
 */
#include "Bluetooth/BluetoothPairingAgent.h"

#include <cstdio>

#include "Bluetooth/BluetoothRuntime.h"

namespace velmora {

namespace {

BluetoothBackend::Error rejectedBecause(const char* why) { return {"org.bluez.Error.Rejected", why}; }

}  // namespace

// Several paths can try to settle the same request; the flag is set before the reply runs, so the
// reply goes out at most once, even if it leads back here.
struct BluetoothPairingAgent::Pending {
  Reply reply;
  bool answered = false;
  void answer(const std::optional<BluetoothBackend::Error>& refusal) {
    if (answered) return;
    answered = true;
    if (reply) reply(refusal);
  }
};

BluetoothPairingAgent::BluetoothPairingAgent(BluetoothBackend& backend, SavedAddress savedAddress)
    : backend_(backend), savedAddress_(std::move(savedAddress)) {}

BluetoothPairingAgent::~BluetoothPairingAgent() {
  if (pending_) pending_->answer(rejectedBecause("Velmora is closing"));
}

void BluetoothPairingAgent::beginPairingFlow(std::optional<std::string> devicePath) {
  // The choice is replaced even when a flow is running, and passing none opens the flow to any
  // device again; the default-agent request is sent only on entry.
  chosenDevice_ = std::move(devicePath);
  if (inFlow_) return;
  inFlow_ = true;
  backend_.setDefaultAgent(true, nullptr);
}

void BluetoothPairingAgent::endPairingFlow() {
  if (!inFlow_) return;
  inFlow_ = false;
  chosenDevice_.reset();
  if (pending_) {
    pending_->answer(rejectedBecause("the pairing flow has ended"));
    pending_.reset();
    if (prompt_) prompt_->dismiss();
  }
  backend_.setDefaultAgent(false, nullptr);
}

bool BluetoothPairingAgent::acceptsPairingFor(const std::string& devicePath) const {
  return inFlow_ && prompt_ && (!chosenDevice_ || *chosenDevice_ == devicePath);
}

BluetoothPairingPrompt::Request BluetoothPairingAgent::requestFor(const std::string& devicePath) const {
  BluetoothPairingPrompt::Request request;
  request.devicePath = devicePath;
  if (auto device = backend_.device(devicePath)) {
    request.address = device->address;
    request.name = device->name;
  }
  return request;
}

void BluetoothPairingAgent::askUser(const std::string& devicePath, std::optional<std::uint32_t> passkey, Reply reply) {
  if (!acceptsPairingFor(devicePath)) return reply(rejectedBecause("not in Velmora's pairing flow for this device"));
  // One question at a time: a newer request replaces an unanswered one.
  if (pending_) pending_->answer(rejectedBecause("superseded by a newer request"));
  auto pending = std::make_shared<Pending>();
  pending->reply = std::move(reply);
  pending_ = pending;
  lastRequestDevice_ = devicePath;
  auto request = requestFor(devicePath);
  request.passkey = passkey;
  // The callback holds the question weakly: once the agent has dropped it, a late answer from the
  // prompt fails the lock and returns before this is touched.
  prompt_->confirmPairing(request, [this, weak = std::weak_ptr<Pending>(pending)](bool accepted) {
    auto pending = weak.lock();
    if (!pending) return;
    pending->answer(accepted ? std::nullopt : std::optional(rejectedBecause("declined by the user")));
    if (pending_ == pending) pending_.reset();
  });
}

void BluetoothPairingAgent::requestConfirmation(const std::string& devicePath, std::uint32_t passkey, Reply reply) {
  askUser(devicePath, passkey, std::move(reply));
}

void BluetoothPairingAgent::requestAuthorization(const std::string& devicePath, Reply reply) {
  askUser(devicePath, std::nullopt, std::move(reply));
}

// An unknown device or a missing saved address ends in refusal. The pairing flow plays no part, so
// the saved phone can be authorised outside it.
void BluetoothPairingAgent::authorizeService(const std::string& devicePath, const std::string&, Reply reply) {
  auto device = backend_.device(devicePath);
  auto saved = savedAddress_ ? savedAddress_() : std::nullopt;
  if (device && saved && btAddressesMatch(device->address, *saved)) return reply(std::nullopt);
  reply(rejectedBecause("only the saved device may use Velmora's services"));
}

void BluetoothPairingAgent::requestPinCode(
    const std::string&, std::function<void(const std::expected<std::string, BluetoothBackend::Error>&)> reply) {
  // We register as DisplayYesNo: a code to type on this side is never ours to make up.
  reply(std::unexpected(rejectedBecause("Velmora does not enter PIN codes")));
}

void BluetoothPairingAgent::requestPasskey(
    const std::string&, std::function<void(const std::expected<std::uint32_t, BluetoothBackend::Error>&)> reply) {
  reply(std::unexpected(rejectedBecause("Velmora does not enter passkeys")));
}

void BluetoothPairingAgent::displayPinCode(const std::string& devicePath, const std::string& pinCode, Reply reply) {
  if (!acceptsPairingFor(devicePath)) return reply(rejectedBecause("not in Velmora's pairing flow for this device"));
  lastRequestDevice_ = devicePath;
  prompt_->showCode(requestFor(devicePath), pinCode);
  reply(std::nullopt);
}

void BluetoothPairingAgent::displayPasskey(const std::string& devicePath, std::uint32_t passkey, std::uint16_t) {
  if (!acceptsPairingFor(devicePath)) return;
  lastRequestDevice_ = devicePath;
  char digits[8];
  // The remainder keeps the value to six digits, which fit the buffer with their terminator; 42 is
  // shown as 000042.
  std::snprintf(digits, sizeof digits, "%06u", passkey % 1000000u);
  prompt_->showCode(requestFor(devicePath), digits);
}

void BluetoothPairingAgent::cancel() {
  // Read before the slot is emptied below; a cancel outside the flow with nothing pending is not
  // reported.
  const bool relevant = inFlow_ || pending_;
  if (pending_) {
    pending_->answer(BluetoothBackend::Error{"org.bluez.Error.Canceled", "cancelled by bluetoothd"});
    pending_.reset();
  }
  if (prompt_ && inFlow_) prompt_->dismiss();
  // A cancel that follows no request falls back to the device chosen for the flow; the text stays
  // empty if there is neither.
  std::string device = lastRequestDevice_.empty() && chosenDevice_ ? *chosenDevice_ : lastRequestDevice_;
  lastRequestDevice_.clear();
  if (relevant && onCancel) onCancel(device);
}

}  // namespace velmora
