// The HID link's test fixtures: the controller over the loopback stack or
// over BlueZ on the dbusmock template, with the phone's channel ends.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <cstring>
#include <filesystem>

#include "Bluetooth/BluetoothHIDPanelController.h"
#include "Bluetooth/BluetoothRuntime.h"
#include "Bluetooth/HIDReports.h"
#include "Onboarding/InteractiveTutorialCoordinator.h"
#include "Platform/Bluetooth/BlueZBluetoothBackend.h"
#include "Platform/Bluetooth/LoopbackBluetoothBackend.h"
#include "Platform/Bluetooth/UnixSeqpacketSocketFactory.h"
#include "Platform/Queues/ManualQueue.h"
#include "Platform/Queues/NotificationCenter.h"
#include "Platform/Storage/UserDefaults.h"
#include "support/BlueZMock.h"
#include "support/TestSupport.h"

namespace velmora::test::hid {

using namespace std::chrono_literals;
using Bytes8 = std::vector<std::uint8_t>;
using Event = DesktopInputEvent;
using EK = DesktopInputEvent::Kind;

constexpr const char* phoneAddress = "AA:BB:CC:DD:EE:FF";
// The window the live link's fixtures bind as the Easy window, and the
// phone's pointer surface.
constexpr std::int64_t easyWindow = 7;
constexpr double surfaceWidth = 390, surfaceHeight = 844;

// The reports the phone reads: keyboard, relative and absolute pointer.
inline Bytes8 keyboard(std::uint8_t modifiers, std::vector<std::uint8_t> keys = {}) {
  return HIDReports::keyboard(modifiers, keys);
}
inline Bytes8 relative(std::uint8_t buttons, std::int8_t dx, std::int8_t dy = 0, std::int8_t wheel = 0) {
  return HIDReports::relativeMouse(buttons, dx, dy, 0, wheel);
}
// An absolute report at a point of the 390 x 844 surface.
inline Bytes8 absoluteAt(std::uint8_t buttons, double x, double y) {
  return HIDReports::absolutePointer(buttons, HIDReports::absolutePointerLogicalValue(x, surfaceWidth),
                                     HIDReports::absolutePointerLogicalValue(y, surfaceHeight));
}
inline Bytes8 absoluteAt(std::uint8_t buttons, QPointF p) { return absoluteAt(buttons, p.x(), p.y()); }

inline sockaddr_un unixAddress(const std::filesystem::path& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  return sa;
}

// One end of a channel on the phone's side.
struct PhoneEnd {
  int fd = -1;
  PhoneEnd() = default;
  explicit PhoneEnd(int f) : fd(f) {}
  PhoneEnd(PhoneEnd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  PhoneEnd& operator=(PhoneEnd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~PhoneEnd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(std::exchange(fd, -1));
  }
  void send(const Bytes8& bytes) const { ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size())); }
  // Every message waiting now, without running the event loop (so that
  // writes Velmora made stay in flight).
  std::vector<Bytes8> drain() const {
    std::vector<Bytes8> messages;
    Bytes8 buffer(64);
    for (ssize_t n; (n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT)) > 0;)
      messages.emplace_back(buffer.begin(), buffer.begin() + n);
    return messages;
  }
  // One message, or none within a second.
  std::optional<Bytes8> receive() const {
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Bytes8 buffer(64);
    for (int i = 0; i < 100; ++i) {
      QCoreApplication::processEvents();
      ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n > 0) return Bytes8(buffer.begin(), buffer.begin() + n);
      if (n == 0) return std::nullopt;
      ::usleep(10000);
    }
    return std::nullopt;
  }
};

// The phone as seen through the loopback folder: it serves ADDRESS-17 and
// ADDRESS-19 for Velmora's opens, or connects in to velmora-17/19.
struct Phone {
  std::filesystem::path folder;
  std::string address;
  PhoneEnd listeners[2];
  void serve() {
    for (int i = 0; i < 2; ++i) {
      int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
      auto sa = unixAddress(folder / (address + (i ? "-19" : "-17")));
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
      ASSERT_EQ(::listen(fd, 4), 0);
      listeners[i] = PhoneEnd(fd);
    }
  }
  PhoneEnd accept(int psm) const {
    const int fd = listeners[psm == 19].fd;
    for (int i = 0; i < 200; ++i) {
      QCoreApplication::processEvents();
      int c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c >= 0) return PhoneEnd(c);
      ::usleep(5000);
    }
    return {};
  }
  PhoneEnd connectIn(int psm, const std::string& own) const {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    auto mine = unixAddress(folder / (own + "-" + std::to_string(psm) + "-" + std::to_string(::getpid())));
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&mine), sizeof mine), 0);
    auto sa = unixAddress(folder / ("velmora-" + std::to_string(psm)));
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return PhoneEnd(fd);
  }
};

const Bytes8 emptyReport{0xA1, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// What both stacks' fixtures hold: the controller on a manual clock and
// main queue, its defaults file, tutorial and notification centre.
template <class Backend>
class HIDLinkBase : public ::testing::Test {
 public:
  HIDLinkBase(const char* folderName, const char* phoneAddress)
      : folder(folderName), phone{folder.path(), phoneAddress, {}} {}
  void link(std::shared_ptr<Backend> stack) {
    backend = std::move(stack);
    runtime = std::make_shared<BluetoothRuntime>(
        backend, [this] { return defaults->stringForKey("savedDeviceAddress"); }, &center);
    controller = make();
  }
  std::unique_ptr<BluetoothHIDPanelController> make() {
    return std::make_unique<BluetoothHIDPanelController>(
        BluetoothHIDPanelController::Environment{.runtime = runtime,
                                                 .defaults = defaults.get(),
                                                 .mainQueue = &main,
                                                 .time = time,
                                                 .tutorial = &tutorial,
                                                 .center = &center,
                                                 .watchDesktopInput = watchDesktopInput});
  }
  // The controller installs its own event filter, as in velmora.
  bool watchDesktopInput = false;
  bool logged(std::string_view text) const {
    for (auto& entry : controller->logBuffer())
      if (entry.find(text) != std::string::npos) return true;
    return false;
  }

  TempDir folder;
  std::unique_ptr<UserDefaults> defaults = std::make_unique<UserDefaults>(folder / "defaults.plist");
  std::shared_ptr<ManualTimeSource> time = std::make_shared<ManualTimeSource>();
  ManualQueue main{"main", time};
  NotificationCenter center;
  InteractiveTutorialCoordinator tutorial{*defaults, main, center};
  std::shared_ptr<Backend> backend;
  std::shared_ptr<BluetoothRuntime> runtime;
  std::unique_ptr<BluetoothHIDPanelController> controller;
  Phone phone;
};

class HIDLink : public HIDLinkBase<LoopbackBluetoothBackend> {
 public:
  HIDLink() : HIDLinkBase("velmora-hid", phoneAddress) {}
  void SetUp() override { link(std::make_shared<LoopbackBluetoothBackend>(folder.path(), phoneAddress)); }
  // Back-end answers and main-queue work, until both are quiet.
  void pump() {
    for (int i = 0; i < 20; ++i) {
      QCoreApplication::processEvents();
      main.runPending();
    }
  }
  void advance(std::chrono::milliseconds by) {
    time->advance(by);
    pump();
  }
  void prepare() {
    controller->prepareTapped();
    pump();
    ASSERT_TRUE(controller->connection().preparation.adapterReady());
  }
  void save(const std::string& address = phoneAddress) {
    defaults->set("savedDeviceAddress", PlistValue(address));
    defaults->set("savedDeviceName", PlistValue("Test iPhone"));
  }
  // The phone takes this computer's control open, then its interrupt open.
  void acceptBoth(PhoneEnd& control, PhoneEnd& interrupt) {
    pump();
    control = phone.accept(17);
    pump();
    interrupt = phone.accept(19);
    pump();
    ASSERT_TRUE(controller->isBluetoothHIDConnected());
  }
  // Both channels opened by this computer, the phone receiving the initial report.
  void connectOutgoing(PhoneEnd& control, PhoneEnd& interrupt) {
    controller->connection().connectAttempt.connectToAddress(phoneAddress, "Test iPhone");
    acceptBoth(control, interrupt);
    EXPECT_EQ(interrupt.receive(), emptyReport);
  }
  // A saved and prepared link with both channels up, `window` bound as the
  // Easy window and the input gate open.
  void connectLive(PhoneEnd& control, PhoneEnd& interrupt, std::int64_t window) {
    save();
    prepare();
    phone.serve();
    connectOutgoing(control, interrupt);
    pump();  // the initial report's write completes
    controller->input().surface.bindInputWindow(window, true);
    controller->setMirrorInputForwardingEnabled(true, "live picture");
  }
};

// A connected link whose input window (`easyWindow`) is bound and active
// with the gate open: desktop events in, the bytes the phone reads out.
class HIDInputLink : public HIDLink {
 public:
  void SetUp() override {
    HIDLink::SetUp();
    connectLive(control, interrupt, easyWindow);
    ASSERT_EQ(controller->input().context.reports.interruptWritesInFlight(), 0);
  }
  // Feeds the events, completing writes after each, and returns what the
  // phone read.
  std::vector<Bytes8> script(const std::vector<DesktopInputEvent>& events, std::vector<bool>* consumed = nullptr) {
    for (auto& e : events) {
      const bool c = controller->handleDesktopInputEvent(e);
      if (consumed) consumed->push_back(c);
      pump();
    }
    return interrupt.drain();
  }
  // Runs the clock to `until` ms in steps of `step`, feeding each event at
  // its millisecond (stamped with it); returns the reports with the
  // millisecond they went out.
  std::vector<std::pair<int, Bytes8>> timeline(std::vector<std::pair<int, Event>> events, int until, int step = 1) {
    std::vector<std::pair<int, Bytes8>> out;
    for (int ms = 0; ms <= until; ms += step) {
      if (ms > 0) advance(std::chrono::milliseconds(step));
      for (auto& [at, e] : events)
        if (at == ms) {
          e.timestamp = ms / 1000.0;
          controller->handleDesktopInputEvent(e);
          pump();
        }
      for (auto& r : interrupt.drain()) out.emplace_back(ms, r);
    }
    return out;
  }

  PhoneEnd control, interrupt;
};

constexpr const char* mockPhone = "11:22:33:44:55:66";

// The link over BlueZ's D-Bus API, on python3-dbusmock's bluez5 template,
// with the phone's channels as AF_UNIX sockets.
class HIDLinkOnBlueZ : public HIDLinkBase<BlueZBluetoothBackend> {
 protected:
  HIDLinkOnBlueZ() : HIDLinkBase("velmora-hid-bluez", mockPhone) {}
  void SetUp() override {
    if (!mock.ready()) VELMORA_SKIP_UNLESS_CI() << mock.failure();
    ASSERT_TRUE(addAdapter(0x2540));
    ASSERT_EQ(mock.call("/org/bluez", "org.bluez.Mock.AddDevice", {"hci0", mockPhone, "iPhone"}).exitCode, 0);
    link(std::make_shared<BlueZBluetoothBackend>(std::make_shared<UnixSeqpacketSocketFactory>(folder.path())));
  }
  void TearDown() override {
    controller.reset();
    runtime.reset();
    backend.reset();
  }
  // A host set up as the README says has a keyboard's class in main.conf;
  // the template's adapter is a laptop's.
  bool addAdapter(std::uint32_t deviceClass) {
    return mock.call("/org/bluez", "org.bluez.Mock.AddAdapter", {"hci0", "Velmora test"}).exitCode == 0 &&
           setAdapterClass(deviceClass);
  }
  bool setAdapterClass(std::uint32_t deviceClass) {
    return mock.call("/org/bluez/hci0", "org.freedesktop.DBus.Properties.Set",
                     {"org.bluez.Adapter1", "Class", "<uint32 " + std::to_string(deviceClass) + ">"})
               .exitCode == 0;
  }
  // The bus's replies can take seconds on a loaded machine.
  bool settle(const std::function<bool()>& done) {
    return waitUntil(
        [&] {
          main.runPending();
          return done();
        },
        std::chrono::seconds(30));
  }
  void advance(std::chrono::milliseconds by) {
    time->advance(by);
    main.runPending();
  }
  void pairAndPrepare() {
    ASSERT_EQ(mock.call("/org/bluez", "org.bluez.Mock.PairDevice", {"hci0", mockPhone, "5898764"}).exitCode, 0);
    defaults->set("savedDeviceAddress", PlistValue(mockPhone));
    defaults->set("savedDeviceName", PlistValue("iPhone"));
    controller->prepareTapped();
    ASSERT_TRUE(settle(
        [&] { return controller->connection().preparation.adapterReady() && backend->isPairedAddress(mockPhone); }));
  }

  BlueZMock mock;
};

}  // namespace velmora::test::hid
