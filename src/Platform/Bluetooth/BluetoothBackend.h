#pragma once

#include <QObject>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Bluetooth/BluetoothChannelHub.h"

namespace velmora {

class BluetoothL2CAPChannel;

// The Bluetooth stack as Velmora's HID side needs it: one adapter, its
// devices, pairing through an agent, the HID service record and the HID
// channels. Every call returns at once; completions and signals arrive on
// the main thread, each completion exactly once.
class BluetoothBackend : public QObject {
  Q_OBJECT
 public:
  struct Error {
    std::string name;  // a D-Bus error name, e.g. "org.bluez.Error.Failed"
    std::string message;
    std::string text() const { return message.empty() ? name : name + ": " + message; }
  };
  using Completion = std::function<void(const std::optional<Error>& error)>;
  using OpenCompletion = BluetoothChannelHub::OpenCompletion;

  struct Adapter {
    std::string path;
    std::string address;
    std::string name;
    bool powered = false;
    bool discovering = false;
    bool discoverable = false;
    bool pairable = false;
    std::uint32_t deviceClass = 0;  // class of device, from main.conf
  };
  struct Device {
    std::string path;  // the peer's identity across the layers
    std::string adapterPath;
    std::string address;
    std::string name;
    bool paired = false;
    bool connected = false;
    bool trusted = false;
    std::uint32_t deviceClass = 0;
  };

  // What bluetoothd asks of our pairing agent. Each reply is called once;
  // an error refuses ("org.bluez.Error.Rejected" or "...Canceled").
  class AgentDelegate {
   public:
    using Reply = std::function<void(const std::optional<Error>& refusal)>;
    virtual ~AgentDelegate() = default;
    virtual void requestConfirmation(const std::string& devicePath, std::uint32_t passkey, Reply reply) = 0;
    virtual void requestAuthorization(const std::string& devicePath, Reply reply) = 0;
    virtual void authorizeService(const std::string& devicePath, const std::string& uuid, Reply reply) = 0;
    virtual void requestPinCode(const std::string& devicePath,
                                std::function<void(const std::expected<std::string, Error>&)> reply) = 0;
    virtual void requestPasskey(const std::string& devicePath,
                                std::function<void(const std::expected<std::uint32_t, Error>&)> reply) = 0;
    virtual void displayPinCode(const std::string& devicePath, const std::string& pinCode, Reply reply) = 0;
    virtual void displayPasskey(const std::string& devicePath, std::uint32_t passkey, std::uint16_t entered) = 0;
    // bluetoothd gave up on the request in progress.
    virtual void cancel() = 0;
  };

  static constexpr std::uint16_t hidControlPSM = 17;
  static constexpr std::uint16_t hidInterruptPSM = 19;
  static constexpr const char* hidServiceUUID = "00001124-0000-1000-8000-00805f9b34fb";

  explicit BluetoothBackend(QObject* parent = nullptr) : QObject(parent) {}
  ~BluetoothBackend() override = default;

  virtual std::string name() const = 0;
  // Connects to the stack and reads its objects; signals follow. Idempotent.
  virtual void start() = 0;
  virtual bool isServiceAvailable() const = 0;
  virtual std::optional<Adapter> adapter() const = 0;
  virtual std::vector<Device> devices() const = 0;
  std::optional<Device> device(const std::string& path) const;

  virtual void setPowered(bool powered, Completion completion) = 0;
  virtual void setDiscovering(bool discovering, Completion completion) = 0;
  // Discoverable and pairable together, each for 120 s.
  virtual void setDiscoverable(bool discoverable, Completion completion) = 0;
  virtual void pairDevice(const std::string& devicePath, Completion completion) = 0;
  virtual void cancelPairing(const std::string& devicePath, Completion completion) = 0;
  virtual void connectDevice(const std::string& devicePath, Completion completion) = 0;
  virtual void disconnectDevice(const std::string& devicePath, Completion completion) = 0;
  virtual void removeDevice(const std::string& devicePath, Completion completion) = 0;
  virtual void setTrusted(const std::string& devicePath, bool trusted, Completion completion) = 0;

  // Publishes the HID service record (BlueZ's SDP XML form); kept published
  // across restarts of the stack until the process ends.
  virtual void registerServiceRecord(const std::string& recordXml, Completion completion) = 0;

  // The delegate must outlive the back-end or be cleared first.
  void setAgentDelegate(AgentDelegate* delegate) { agentDelegate_ = delegate; }
  AgentDelegate* agentDelegate() const { return agentDelegate_; }
  // Our agent becomes the default agent (only during the user's pairing
  // flow) or stops being it.
  virtual void setDefaultAgent(bool isDefault, Completion completion) = 0;

  // Listens for the channels the phone opens on both HID PSMs.
  std::expected<void, Error> listenForHIDChannels();
  std::uint64_t openChannel(const std::string& address, std::uint16_t psm, OpenCompletion completion);
  bool cancelOpen(std::uint64_t openID);
  BluetoothChannelHub& channels() { return *channels_; }

  bool isPairedAddress(const std::string& address) const;

 signals:
  void serviceAvailabilityChanged(bool available);
  void adapterChanged();
  void deviceAdded(const velmora::BluetoothBackend::Device& device);
  // `changed` names the properties that changed ("Paired", "Connected", ...).
  void deviceChanged(const velmora::BluetoothBackend::Device& device, const std::vector<std::string>& changed);
  void deviceRemoved(const velmora::BluetoothBackend::Device& lastKnown);
  void channelAccepted(std::shared_ptr<velmora::BluetoothL2CAPChannel> channel);

 protected:
  // Called by the implementations' constructors.
  void setSocketFactory(std::shared_ptr<BluetoothSocketFactory> factory);

 private:
  AgentDelegate* agentDelegate_ = nullptr;
  std::unique_ptr<BluetoothChannelHub> channels_;
};

}  // namespace velmora
