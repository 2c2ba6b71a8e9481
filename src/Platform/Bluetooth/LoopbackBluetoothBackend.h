#pragma once

#include <filesystem>
#include <optional>

#include "Platform/Bluetooth/BluetoothBackend.h"

namespace velmora {

class UnixSeqpacketSocketFactory;

// A whole Bluetooth stack in the process: one powered adapter and one phone
// that is already paired. Its channels are AF_UNIX sockets in a folder
// (see UnixSeqpacketSocketFactory); the published record is written to
// "velmora-sdp-record.xml" in that folder.
class LoopbackBluetoothBackend final : public BluetoothBackend {
  Q_OBJECT
 public:
  LoopbackBluetoothBackend(std::filesystem::path folder, std::string pairedAddress, std::string pairedName = "iPhone",
                           QObject* parent = nullptr);
  ~LoopbackBluetoothBackend() override;

  std::string name() const override { return "loopback"; }
  void start() override;
  bool isServiceAvailable() const override { return true; }
  std::optional<Adapter> adapter() const override { return adapter_; }
  std::vector<Device> devices() const override;

  void setPowered(bool powered, Completion completion) override;
  void setDiscovering(bool discovering, Completion completion) override;
  void setDiscoverable(bool discoverable, Completion completion) override;
  void pairDevice(const std::string& devicePath, Completion completion) override;
  void cancelPairing(const std::string& devicePath, Completion completion) override;
  void connectDevice(const std::string& devicePath, Completion completion) override;
  void disconnectDevice(const std::string& devicePath, Completion completion) override;
  void removeDevice(const std::string& devicePath, Completion completion) override;
  void setTrusted(const std::string& devicePath, bool trusted, Completion completion) override;
  void registerServiceRecord(const std::string& recordXml, Completion completion) override;
  void setDefaultAgent(bool isDefault, Completion completion) override;

  const std::filesystem::path& folder() const { return folder_; }
  UnixSeqpacketSocketFactory& socketFactory() const { return *factory_; }
  const std::optional<std::string>& publishedRecord() const { return publishedRecord_; }
  bool isDefaultAgent() const { return defaultAgent_; }
  // Tests: a stack that is slow to publish. Held publications answer when
  // released (or when holding stops).
  void setHoldsPublications(bool hold);
  std::size_t heldPublicationCount() const { return held_.size(); }
  // Tests: the phone after it forgot this computer: still listed, no longer paired.
  void forgetPairing();

 private:
  void finish(Completion completion, std::optional<Error> error = std::nullopt);
  Device* find(const std::string& path);

  std::filesystem::path folder_;
  std::shared_ptr<UnixSeqpacketSocketFactory> factory_;
  Adapter adapter_;
  std::optional<Device> phone_;
  std::optional<std::string> publishedRecord_;
  bool defaultAgent_ = false;
  bool started_ = false;
  bool holdPublications_ = false;
  std::vector<std::pair<std::string, Completion>> held_;
};

}  // namespace velmora
