#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <QWindow>
#include <filesystem>
#include <memory>
#include <optional>

#include "Bluetooth/BluetoothHIDPanelController.h"
#include "Bluetooth/BluetoothRuntime.h"
#include "Platform/Bluetooth/BluetoothL2CAPChannel.h"
#include "Platform/Bluetooth/LoopbackBluetoothBackend.h"
#include "Platform/Desktop/QtInputEventFilter.h"
#include "Platform/Queues/NotificationCenter.h"
#include "Platform/Storage/UserDefaults.h"

namespace velmora::bench {

// A connected HID link whose channels are socketpairs: the phone's ends are
// handed over as if the phone had opened them, and `interrupt` is the
// phone's end of the interrupt channel. Lives in a temporary folder.
class BenchHIDLink {
 public:
  static constexpr const char* phoneAddress = "AA:BB:CC:DD:EE:FF";

  BenchHIDLink() {
    char pattern[] = "/tmp/velmora-hid-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return;
    folder_ = pattern;
    defaults_ = std::make_unique<UserDefaults>(folder_ / "defaults.plist");
    defaults_->set("savedDeviceAddress", PlistValue(std::string(phoneAddress)));
    backend_ = std::make_shared<LoopbackBluetoothBackend>(folder_, phoneAddress);
    auto runtime = std::make_shared<BluetoothRuntime>(
        backend_, [this] { return defaults_->stringForKey("savedDeviceAddress"); }, &center_);
    link = std::make_unique<BluetoothHIDPanelController>(
        BluetoothHIDPanelController::Environment{runtime, defaults_.get(), nullptr, nullptr, nullptr, &center_});
    for (std::uint16_t psm : {std::uint16_t(17), std::uint16_t(19)}) {
      int pair[2];
      ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair);
      phone_[psm == 19] = pair[1];
      emit backend_->channelAccepted(std::make_shared<BluetoothL2CAPChannel>(pair[0], phoneAddress, psm));
    }
    interrupt = phone_[1];
  }
  ~BenchHIDLink() {
    link.reset();
    for (int fd : phone_)
      if (fd >= 0) ::close(fd);
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }
  bool ready() const { return link && link->isBluetoothHIDConnected(); }
  // Reads away whatever the phone has been sent.
  void drain() const {
    std::uint8_t buffer[64];
    while (::recv(interrupt, buffer, sizeof buffer, 0) > 0) {
    }
  }

  std::unique_ptr<BluetoothHIDPanelController> link;
  int interrupt = -1;

 private:
  std::filesystem::path folder_;
  std::unique_ptr<UserDefaults> defaults_;
  NotificationCenter center_;
  std::shared_ptr<LoopbackBluetoothBackend> backend_;
  int phone_[2] = {-1, -1};
};

// A shown 390 x 844 window, bound as the link's input window, whose events
// reach the link through the application's event filter.
class BenchInputWindow {
 public:
  explicit BenchInputWindow(BluetoothHIDPanelController& link) {
    window.resize(390, 844);
    window.show();
    filter_.emplace([&link](const DesktopInputEvent& e) { return link.handleDesktopInputEvent(e); });
    link.input().surface.bindInputWindow(number(), true);
  }
  std::int64_t number() const { return QtInputEventFilter::windowNumber(&window); }

  QWindow window;

 private:
  std::optional<QtInputEventFilter> filter_;  // made once the window is shown
};

}  // namespace velmora::bench
