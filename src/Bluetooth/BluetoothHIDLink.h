#pragma once

#include <QByteArray>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Bluetooth/HIDReportSink.h"

namespace velmora {

class BluetoothHIDPanelController;
class BluetoothL2CAPChannel;

// The two L2CAP channels of the HID link: their opens and time-outs, the
// channels the phone opens, the control channel's answers and the interrupt
// channel's writes, with the reports a full socket holds back.
class BluetoothHIDLink final : public HIDReportSink {
 public:
  using ChannelPtr = std::shared_ptr<BluetoothL2CAPChannel>;
  // Reports the interrupt socket had no room for, oldest first.
  static constexpr std::size_t heldInterruptReportLimit = 64;

  explicit BluetoothHIDLink(BluetoothHIDPanelController& controller) : c_(controller) {}

  int writeInterruptReport(std::span<const std::uint8_t> report, const std::string& source) override;

  void requestControlChannelOpen(const std::string& address, const std::string& reason);
  void requestInterruptChannelOpen(const std::string& address, const std::string& reason);
  void handleUnsafeOutgoingL2CAPOpenBlocked(const std::string& reason);
  void handleIncomingHIDChannel(ChannelPtr channel);
  std::string describeL2CAPChannel(const BluetoothL2CAPChannel* channel) const;

  bool hasControlChannel() const { return static_cast<bool>(controlChannel_); }
  bool hasInterruptChannel() const override { return static_cast<bool>(interruptChannel_); }
  int interruptWritesInFlight() const override { return interruptWritesInFlight_; }
  int mouseWriteCompletionCount() const { return mouseWriteCompletionCount_; }
  // A new passthrough session counts its writes from zero.
  void resetWriteCounters() { mouseWriteCompletionCount_ = queueSpaceAvailableCount_ = interruptWritesInFlight_ = 0; }

 private:
  friend class BluetoothHIDPanelController;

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

  BluetoothHIDPanelController& c_;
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
};

}  // namespace velmora
