#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Bluetooth/BluetoothPairingPrompt.h"
#include "Platform/Bluetooth/BluetoothBackend.h"

namespace velmora {

// The decisions of Velmora's pairing agent. Outside the user's pairing
// flow every pairing request is refused with "org.bluez.Error.Rejected";
// during it our agent is the default agent and each request for the chosen
// device (any device until one is chosen) is put to the user. Services are
// authorised for the saved device only.
class BluetoothPairingAgent final : public BluetoothBackend::AgentDelegate {
 public:
  using SavedAddress = std::function<std::optional<std::string>()>;

  BluetoothPairingAgent(BluetoothBackend& backend, SavedAddress savedAddress);
  ~BluetoothPairingAgent() override;

  void setPrompt(BluetoothPairingPrompt* prompt) { prompt_ = prompt; }
  void beginPairingFlow(std::optional<std::string> devicePath = std::nullopt);
  void chooseDevice(const std::string& devicePath) { chosenDevice_ = devicePath; }
  void endPairingFlow();
  bool isInPairingFlow() const { return inFlow_; }
  // The device whose request bluetoothd cancelled (empty when unknown).
  std::function<void(const std::string& devicePath)> onCancel;

  void requestConfirmation(const std::string& devicePath, std::uint32_t passkey, Reply reply) override;
  void requestAuthorization(const std::string& devicePath, Reply reply) override;
  void authorizeService(const std::string& devicePath, const std::string& uuid, Reply reply) override;
  void requestPinCode(const std::string& devicePath,
                      std::function<void(const std::expected<std::string, BluetoothBackend::Error>&)> reply) override;
  void requestPasskey(const std::string& devicePath,
                      std::function<void(const std::expected<std::uint32_t, BluetoothBackend::Error>&)> reply) override;
  void displayPinCode(const std::string& devicePath, const std::string& pinCode, Reply reply) override;
  void displayPasskey(const std::string& devicePath, std::uint32_t passkey, std::uint16_t entered) override;
  void cancel() override;

 private:
  struct Pending;
  bool acceptsPairingFor(const std::string& devicePath) const;
  BluetoothPairingPrompt::Request requestFor(const std::string& devicePath) const;
  void askUser(const std::string& devicePath, std::optional<std::uint32_t> passkey, Reply reply);

  BluetoothBackend& backend_;
  SavedAddress savedAddress_;
  BluetoothPairingPrompt* prompt_ = nullptr;
  bool inFlow_ = false;
  std::optional<std::string> chosenDevice_;
  std::shared_ptr<Pending> pending_;
  std::string lastRequestDevice_;
};

}  // namespace velmora
