#pragma once

#include <QObject>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "Platform/Bluetooth/BluetoothSocketFactory.h"

class QSocketNotifier;

namespace velmora {

class BluetoothL2CAPChannel;

// The HID channels of one back-end: listeners for the PSMs the phone opens,
// and outgoing opens. Runs on the main thread, as do its completions and
// signals.
class BluetoothChannelHub final : public QObject {
  Q_OBJECT
 public:
  // status 0 with an open channel, or an errno with none.
  using OpenCompletion = std::function<void(int status, std::shared_ptr<BluetoothL2CAPChannel> channel)>;
  // Whether the address belongs to a paired device.
  using PairedCheck = std::function<bool(const std::string& address)>;

  BluetoothChannelHub(std::shared_ptr<BluetoothSocketFactory> factory, PairedCheck isPaired, QObject* parent = nullptr);
  ~BluetoothChannelHub() override;

  BluetoothSocketFactory& factory() const { return *factory_; }

  // Listening on a PSM twice is not an error.
  std::expected<void, int> listen(std::uint16_t psm);
  bool isListening(std::uint16_t psm) const { return listeners_.contains(psm); }
  void stopListening();

  // Starts an open; its completion runs once, later, unless cancel() comes first.
  std::uint64_t open(const std::string& address, std::uint16_t psm, OpenCompletion completion);
  // Closes the socket of an open still in progress; its completion never runs.
  bool cancel(std::uint64_t openID);
  std::size_t pendingOpenCount() const { return opens_.size(); }

 signals:
  // A channel the phone opened: paired, at security medium or higher.
  void channelAccepted(std::shared_ptr<velmora::BluetoothL2CAPChannel> channel);
  // A channel the phone opened that was closed at once, and why.
  void channelRejected(const std::string& address, std::uint16_t psm, const std::string& reason);

 private:
  struct Listener;
  struct PendingOpen;
  void acceptReady(std::uint16_t psm);
  void openFinished(std::uint64_t openID, int status);

  std::shared_ptr<BluetoothSocketFactory> factory_;
  PairedCheck isPaired_;
  std::map<std::uint16_t, std::unique_ptr<Listener>> listeners_;
  std::map<std::uint64_t, std::unique_ptr<PendingOpen>> opens_;
  std::uint64_t nextOpenID_ = 1;
};

}  // namespace velmora
