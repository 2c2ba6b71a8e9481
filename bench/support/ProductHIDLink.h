#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "App/VelmoraSharedAppServices.h"
#include "Bluetooth/BluetoothHIDPanelController.h"

namespace velmora::bench {

// velmora's own HID controller as its composition root makes it, on the
// loopback Bluetooth stack, with the event filter it installs itself; the
// phone opens both channels towards it as a paired phone does, and
// `interrupt` is the phone's end of the interrupt channel. The window is a
// shown, active 390 x 844 window bound as the Easy window with the gate
// open. One per process: the controller is the process's.
class ProductHIDLink {
 public:
  static constexpr const char* phoneAddress = "AA:BB:CC:DD:EE:FF";

  static ProductHIDLink& shared() {
    static ProductHIDLink* link = new ProductHIDLink();
    return *link;
  }
  bool ready() const { return ready_; }
  BluetoothHIDPanelController& link() const { return *link_; }
  std::int64_t number() const { return QtInputEventFilter::windowNumber(&window); }
  // Reads away whatever the phone has been sent.
  void drain() const {
    std::uint8_t buffer[64];
    while (::recv(interrupt, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
  }

  QWindow window;
  int interrupt = -1;

 private:
  ProductHIDLink() {
    char pattern[] = "/tmp/vhb-XXXXXX";
    if (!::mkdtemp(pattern)) return;
    folder_ = pattern;
    ::setenv("VELMORA_DEFAULTS_FILE", (folder_ / "defaults.plist").c_str(), 1);
    VelmoraSharedAppServices::useLoopbackBluetooth(folder_, phoneAddress);
    link_ = &VelmoraSharedAppServices::bluetoothHIDPanelController();
    link_->prepareTapped();
    if (!waitFor([&] {
          return std::filesystem::exists(folder_ / "velmora-17") && std::filesystem::exists(folder_ / "velmora-19");
        }))
      return;
    for (int psm : {19, 17}) {
      const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
      if (!bindAndConnect(fd, phoneAddress + std::string("-") + std::to_string(psm) + "-bench",
                          "velmora-" + std::to_string(psm)))
        return;
      // A report that never comes fails the benchmark instead of hanging it.
      const timeval limit{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      (psm == 19 ? interrupt : control_) = fd;
    }
    if (!waitFor([&] { return link_->isBluetoothHIDConnected() && link_->isWatchingDesktopInput(); })) return;
    window.resize(390, 844);
    window.show();
    window.requestActivate();
    if (!waitFor([&] { return QGuiApplication::focusWindow() == &window; })) return;
    link_->bindInputSurface(number(), QRectF(0, 0, 390, 844), QSizeF(390, 844), 0);
    link_->setMirrorInputForwardingEnabled(true, "bench");
    QApplication::processEvents();
    drain();
    ready_ = true;
  }
  static bool waitFor(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
      if (timer.elapsed() > 20000) return false;
      QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
  }
  bool bindAndConnect(int fd, const std::string& mine, const std::string& theirs) const {
    auto address = [&](const std::string& name) {
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      const std::string path = (folder_ / name).string();
      std::copy_n(path.c_str(), std::min(path.size() + 1, sizeof sa.sun_path - 1), sa.sun_path);
      return sa;
    };
    const sockaddr_un own = address(mine), peer = address(theirs);
    return fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&own), sizeof own) == 0 &&
           ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0;
  }

  std::filesystem::path folder_;
  BluetoothHIDPanelController* link_ = nullptr;
  int control_ = -1;
  bool ready_ = false;
};

// Per-event latencies: the median and the 99th percentile, in milliseconds.
struct EventLatencies {
  std::vector<double> milliseconds;
  void add(std::chrono::steady_clock::duration d) {
    milliseconds.push_back(std::chrono::duration<double, std::milli>(d).count());
  }
  double percentile(double p) {
    if (milliseconds.empty()) return 0;
    std::vector<double> sorted = milliseconds;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, std::size_t(p * double(sorted.size() - 1) + 0.5))];
  }
};

}  // namespace velmora::bench
