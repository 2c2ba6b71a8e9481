/*
 * Plays the phone over Unix sockets in a temporary folder and runs a panel controller against it
 * on hand-driven time. Phone either listens for Velmora's opens or connects in, and PhoneEnd owns
 * each descriptor that results. HIDLink joins the loopback back end, the runtime and the
 * controller to one manual queue, time source and notification center, so the controller's queued
 * work runs when a test pumps. For an outgoing connection the order is phone.serve(), prepare(),
 * then connectOutgoing().
 */
#pragma once

// The phone's side of the loopback Bluetooth folder and a controller wired to
// it, shared by the HID link and HID input tests.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cstring>

#include "Bluetooth/BluetoothHIDPanelController.h"
#include "Bluetooth/ClassicBluetoothRuntime.h"
#include "Onboarding/InteractiveTutorialCoordinator.h"
#include "Platform/LoopbackBluetoothBackend.h"
#include "Platform/ManualQueue.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "support/TestSupport.h"

namespace velmora::test {

using Bytes8 = std::vector<std::uint8_t>;

constexpr const char* phoneAddress = "AA:BB:CC:DD:EE:FF";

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
  // Moving leaves -1 behind, so exactly one object closes the descriptor.
  PhoneEnd(PhoneEnd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  PhoneEnd& operator=(PhoneEnd&& o) noexcept {
    // Without this check a self-move would close the descriptor it is meant to keep.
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
    // Each recv() takes one whole message and discards what does not fit, so reports longer than
    // 64 bytes would come back cut.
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
      // Lets the back end's socket work proceed while waiting, but does not run the main queue;
      // work queued there needs a pump() first.
      QCoreApplication::processEvents();
      ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n > 0) return Bytes8(buffer.begin(), buffer.begin() + n);
      // Zero means that the other side has closed, so waiting longer would bring nothing.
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
      // With this backlog a connect succeeds before accept() is called, so a test can pump first
      // and pick up the channel afterwards.
      ASSERT_EQ(::listen(fd, 4), 0);
      listeners[i] = PhoneEnd(fd);
    }
  }
  PhoneEnd accept(int psm) const {
    // The comparison serves as the index: 19 gives listener 1, and 17 gives listener 0, matching
    // the order in serve().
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
    // The PSM and the process id keep the bound names apart, so one address can hold both
    // channels. A second call with the same address and PSM would fail in bind(), as the file
    // already exists.
    auto mine = unixAddress(folder / (own + "-" + std::to_string(psm) + "-" + std::to_string(::getpid())));
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&mine), sizeof mine), 0);
    auto sa = unixAddress(folder / ("velmora-" + std::to_string(psm)));
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return PhoneEnd(fd);
  }
};

const Bytes8 emptyReport{0xA1, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0};

class HIDLink : public ::testing::Test {

 public:
  void SetUp() override {
    backend = std::make_shared<LoopbackBluetoothBackend>(folder.path(), phoneAddress);
    // The saved address is looked up on each call, so save() still takes effect after SetUp().
    runtime = std::make_shared<ClassicBluetoothRuntime>(backend, [this] { return defaults->stringForKey("savedDeviceAddress"); },
                                                        &center);
    controller = make();
  }
  // A further controller made here shares the defaults, runtime, queue and time with the first, so
  // it finds whatever state they hold.
  std::unique_ptr<BluetoothHIDPanelController> make() {
    return std::make_unique<BluetoothHIDPanelController>(BluetoothHIDPanelController::Environment{
        runtime, defaults.get(), &main, time, &tutorial, &center});
  }
  // Back-end answers and main-queue work, until both are quiet.
  void pump() {
    // The two are alternated because a back-end answer can queue work on main, and that work can
    // start another socket operation. The rounds are fixed at 20, so a longer chain needs another
    // pump().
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
    ASSERT_TRUE(controller->classicManagerReady());
  }
  void save(const std::string& address = phoneAddress) {
    defaults->set("savedDeviceAddress", PlistValue(address));
    defaults->set("savedDeviceName", PlistValue("Test iPhone"));
  }
  bool logged(std::string_view text) const {
    for (auto& entry : controller->logBuffer())
      if (entry.find(text) != std::string::npos) return true;
    return false;
  }
  // Both channels opened by the Mac, the phone receiving the initial report.
  void connectOutgoing(PhoneEnd& control, PhoneEnd& interrupt) {
    // Needs a listening phone and a prepared controller. Control on 17 is taken before interrupt
    // on 19, with a pump between them so that the controller can act on the first channel.
    controller->connectToAddress(phoneAddress, "Test iPhone");
    pump();
    control = phone.accept(17);
    pump();
    interrupt = phone.accept(19);
    pump();
    ASSERT_TRUE(controller->isBluetoothHIDConnected());
    // Taking the initial report here leaves the interrupt channel empty for the test's own
    // reports.
    EXPECT_EQ(interrupt.receive(), emptyReport);
  }

  // The folder comes first because the defaults and the phone are built from its path. The
  // controller is declared after the runtime, center, queue and defaults it uses, so it is
  // destroyed before them.
  TempDir folder{"velmora-hid"};
  std::unique_ptr<UserDefaults> defaults = std::make_unique<UserDefaults>(folder / "defaults.plist");
  std::shared_ptr<ManualTimeSource> time = std::make_shared<ManualTimeSource>();
  ManualQueue main{"main", time};
  InteractiveTutorialCoordinator tutorial{*defaults};
  NotificationCenter center;
  std::shared_ptr<LoopbackBluetoothBackend> backend;
  std::shared_ptr<ClassicBluetoothRuntime> runtime;
  std::unique_ptr<BluetoothHIDPanelController> controller;
  Phone phone{folder.path(), phoneAddress, {}};
};


}  // namespace velmora::test
