#pragma once

#include <QByteArray>
#include <QObject>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Bluetooth/BluetoothHIDConnectionContext.h"
#include "Bluetooth/HIDReportSink.h"
#include "Utilities/PeerLogLimit.h"

namespace velmora {

class BluetoothL2CAPChannel;

// The two L2CAP channels of the HID link: the phone they are for, their opens
// and time-outs, the channels the phone opens, the control channel's answers
// and the interrupt channel's writes, with the reports a full socket holds
// back.
class BluetoothHIDLink final : public HIDReportSink {
 public:
  using ChannelPtr = std::shared_ptr<BluetoothL2CAPChannel>;
  // Reports the interrupt socket had no room for, oldest first.
  static constexpr std::size_t heldInterruptReportLimit = 64;

  static constexpr double l2capOpenTimeout = 8.0;
  struct PeerState {
    bool exists = false;  // a device object could be made from the address
    bool paired = false;
    bool connected = false;
    std::string name;
    std::uint32_t deviceClass = 0;
  };
  // What the link tells the rest of the controller and asks of it.
  struct Hooks {
    std::function<void(const std::string& reason)> publishConnectionStatus;
    // Keyboard and mouse forwarding start once both channels are up.
    std::function<void(bool enabled)> setInputControls;
    std::function<void()> interruptWriteCompleted;
    std::function<void()> interruptQueueSpaceAvailable;
    std::function<bool(const std::string& address, const std::string& source)> attachPeerDeviceIfAvailable;
    std::function<void(const std::string& detail, const std::string& reason)> autoConnectFailed;
    std::function<void(const std::string& detail)> autoConnectSucceeded;
    // The phone refused the channels: it has to pair again.
    std::function<void()> pairingLost;
    // Abandons the ACL connect attempt in progress; the new attempt number.
    std::function<int()> abandonConnectAttempt;
  };

  BluetoothHIDLink(const BluetoothHIDConnectionContext& context, Hooks hooks)
      : ctx_(context), hooks_(std::move(hooks)) {}

  int writeInterruptReport(std::span<const std::uint8_t> report, const std::string& source) override;

  void requestControlChannelOpen(const std::string& address, const std::string& reason);
  void requestInterruptChannelOpen(const std::string& address, const std::string& reason);
  void handleUnsafeOutgoingL2CAPOpenBlocked(const std::string& reason);
  void handleIncomingHIDChannel(ChannelPtr channel);
  // Forgets the tracked phone and its channels, closing them when asked.
  void resetTrackedConnectionState(const std::string& reason, bool closeChannels, bool closeConnection);
  // The phone the link is for, its address in the normalised form.
  void trackDevice(const std::string& address, const std::string& name);
  const std::optional<std::string>& activeAddress() const { return activeAddress_; }
  const std::optional<std::string>& activeName() const { return activeName_; }
  bool isTrackedAddress(const std::string& address) const;
  std::string trackedName() const;
  PeerState peerState(const std::string& address) const;
  // Both channels are up and come from this address.
  bool channelsBoundTo(const std::string& address) const;
  bool hasPendingControlOpen() const { return pendingControlOpen_; }
  std::string describeL2CAPChannel(const BluetoothL2CAPChannel* channel) const;

  bool hasControlChannel() const { return static_cast<bool>(controlChannel_); }
  bool hasInterruptChannel() const override { return static_cast<bool>(interruptChannel_); }
  int interruptWritesInFlight() const override { return interruptWritesInFlight_; }
  int mouseWriteCompletionCount() const { return mouseWriteCompletionCount_; }
  // A new passthrough session counts its writes from zero.
  void resetWriteCounters() { mouseWriteCompletionCount_ = queueSpaceAvailableCount_ = interruptWritesInFlight_ = 0; }

 private:
  // A line the phone causes once per message, within the rate limit, with its count.
  void logPerMessage(std::string_view kind, const std::string& line);
  PeerLogLimit messageLines_{PeerLogLimit::Pace::perSecond};

  // What differs between the opens of the two channels.
  struct ChannelOpenRequest {
    const char* title;  // "Control", "Interrupt"
    const char* name;   // "control", "interrupt"
    std::uint16_t psm;
    ChannelPtr& channel;
    bool& pending;
    int& attemptID;
    std::string blockedReason;
    std::function<void()> alreadyTracked;
  };
  void requestChannelOpen(const ChannelOpenRequest& open, const std::string& address, const std::string& reason);
  void openL2CAPChannel(const std::string& address, std::uint16_t psm, int attemptID, const std::string& reason);
  void l2capChannelOpenComplete(std::uint16_t psm, std::uint64_t openID, int status, ChannelPtr channel);
  void scheduleL2CAPOpenTimeout(std::uint16_t psm, int attemptID, const std::string& address);
  void adoptChannelEvents(const ChannelPtr& channel);
  void l2capChannelData(BluetoothL2CAPChannel* channel, const QByteArray& data);
  void respondToControlMessage(BluetoothL2CAPChannel* channel, std::uint8_t type, std::uint8_t param);
  void l2capChannelClosed(BluetoothL2CAPChannel* channel);
  void l2capChannelWriteComplete(BluetoothL2CAPChannel* channel, int status);
  void l2capChannelQueueSpaceAvailable(BluetoothL2CAPChannel* channel);
  void finishConnectionIfReady(const std::string& reason);
  void sendHeldInterruptReports();

  const BluetoothHIDConnectionContext ctx_;
  Hooks hooks_;
  std::optional<std::string> activeAddress_;
  std::optional<std::string> activeName_;
  ChannelPtr controlChannel_, interruptChannel_;
  bool pendingControlOpen_ = false, pendingInterruptOpen_ = false;
  std::uint64_t pendingControlOpenID_ = 0, pendingInterruptOpenID_ = 0;  // the runtime's open, 0 for none
  int controlOpenAttemptID_ = 0, interruptOpenAttemptID_ = 0;
  bool didSendInitialReport_ = false;
  int interruptWritesInFlight_ = 0;
  int mouseWriteCompletionCount_ = 0;
  int queueSpaceAvailableCount_ = 0;
  std::deque<std::vector<std::uint8_t>> heldInterruptReports_;
  const BluetoothL2CAPChannel* heldInterruptChannel_ = nullptr;
  // The receiver of the channels' signals. Last, so that it goes first: no
  // signal of a channel being released reaches a link being taken down.
  QObject channelContext_;
};

}  // namespace velmora
