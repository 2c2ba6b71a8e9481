#include "Bluetooth/BluetoothHIDPanelController.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <any>
#include <cstring>

#include "Bluetooth/BluetoothPairingNotifications.h"
#include "Bluetooth/ClassicBluetoothRuntime.h"
#include "Onboarding/InteractiveTutorialCoordinator.h"
#include "Platform/LoopbackBluetoothBackend.h"
#include "Platform/ManualQueue.h"
#include "Platform/NotificationCenter.h"
#include "Platform/BlueZBluetoothBackend.h"
#include "Platform/UnixSeqpacketSocketFactory.h"
#include "Platform/UserDefaults.h"
#include "support/BlueZMock.h"
#include "support/TestSupport.h"

using namespace velmora;
using namespace std::chrono_literals;
using velmora::test::BlueZMock;
using velmora::test::TempDir;
using velmora::test::waitUntil;
using Bytes8 = std::vector<std::uint8_t>;

namespace {

constexpr const char* phoneAddress = "AA:BB:CC:DD:EE:FF";

sockaddr_un unixAddress(const std::filesystem::path& path) {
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

class HIDLink : public ::testing::Test {

 public:
  void SetUp() override {
    backend = std::make_shared<LoopbackBluetoothBackend>(folder.path(), phoneAddress);
    runtime = std::make_shared<ClassicBluetoothRuntime>(backend, [this] { return defaults->stringForKey("savedDeviceAddress"); },
                                                        &center);
    controller = make();
  }
  std::unique_ptr<BluetoothHIDPanelController> make() {
    return std::make_unique<BluetoothHIDPanelController>(BluetoothHIDPanelController::Environment{
        runtime, defaults.get(), &main, time, &tutorial, &center});
  }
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
    controller->connectToAddress(phoneAddress, "Test iPhone");
    pump();
    control = phone.accept(17);
    pump();
    interrupt = phone.accept(19);
    pump();
    ASSERT_TRUE(controller->isBluetoothHIDConnected());
    EXPECT_EQ(interrupt.receive(), emptyReport);
  }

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

}  // namespace

TEST(BluetoothPanelLog, FilterKeepsOnlyPanelLines) {
  struct Case {
    const char* message;
    bool panel;
  };
  const Case cases[] = {
      {"   ", true},
      {"[BTFlow] Consumer pairing panel opened and more", true},
      {"[BTFlow] something else", false},
      {"  [HID] reply", true},
      {"text [HID] later", false},
      {"[L2CAP] open", true},
      {"[HIDWrite] report", false},
      {"[KeyboardReport] x", false},
      {"[Pointer] x", true},
      {"[PointerABS] x", false},
      {"[PointerABSPerf] x", true},
      {"[Pairing] started", true},
      {"[PairingPeer] lookup", true},
      {"[Status] Bluetooth HID changed", true},
      {"[Status] other", false},
      {"Sent 3 keys", true},
  };
  for (auto& c : cases) EXPECT_EQ(BluetoothHIDPanelController::isBluetoothPanelLogMessage(c.message), c.panel) << c.message;
  EXPECT_EQ(BluetoothHIDPanelController::normalizedAddressKeys(" aa:bb "), (std::vector<std::string>{"aa:bb", "aa-bb"}));
  EXPECT_TRUE(BluetoothHIDPanelController::addressesMatch("aa:bb", "AA-BB"));
  EXPECT_FALSE(BluetoothHIDPanelController::addressesMatch(std::nullopt, "AA-BB"));
  EXPECT_FALSE(BluetoothHIDPanelController::addressesMatch(" ", " "));
}

TEST(BluetoothOverlayState, CycleTakesPartInEqualityAndDescription) {
  BluetoothAutoConnectOverlayState a{BluetoothAutoConnectOverlayPhase::connected, "Bluetooth input ready", "", 3, 1};
  auto b = a;
  b.cycle = 2;
  EXPECT_NE(a, b);
  EXPECT_EQ(a.diagnosticDescription(), "phase=connected message=Bluetooth input ready detail= attempt=3 cycle=1");
  EXPECT_EQ(bluetoothAutoConnectOverlayPhase("setupRequired"), BluetoothAutoConnectOverlayPhase::setupRequired);
  EXPECT_EQ(bluetoothAutoConnectOverlayPhase("Connected"), std::nullopt);
}

TEST_F(HIDLink, PanelLogIsBounded) {
  for (std::size_t i = 0; i < BluetoothHIDPanelController::logBufferLimit + 50; ++i)
    controller->appendLog("[HID] line " + std::to_string(i));
  controller->appendLog("[KeyboardReport] dropped");
  ASSERT_EQ(controller->logBuffer().size(), BluetoothHIDPanelController::logBufferLimit);
  EXPECT_NE(controller->logBuffer().front().find("] [HID] line 50\n"), std::string::npos);
  EXPECT_NE(controller->logBuffer().back().find("[HID] line 2049"), std::string::npos);
}

TEST_F(HIDLink, PreparationPublishesListensAndResets) {
  prepare();
  EXPECT_TRUE(backend->publishedRecord().has_value());
  EXPECT_TRUE(backend->channels().isListening(17));
  EXPECT_TRUE(backend->channels().isListening(19));
  EXPECT_TRUE(backend->adapter()->discoverable);
  EXPECT_TRUE(logged("[BTPrepare] device class set reason=prepareTapped attempt=1 class=0x2540 result=0"));
  EXPECT_EQ(controller->panel().statusText, "Bluetooth is ready");
  EXPECT_TRUE(controller->panel().connectEnabled);
  EXPECT_FALSE(controller->panel().prepareEnabled);

  controller->resetPrepareTapped();
  pump();
  EXPECT_FALSE(controller->classicManagerReady());
  EXPECT_FALSE(backend->channels().isListening(17));
  EXPECT_EQ(controller->panel().statusText, "Bluetooth preparation reset");
  EXPECT_TRUE(controller->panel().prepareEnabled);
  // The record stays published; the next preparation reuses it.
  prepare();
  EXPECT_TRUE(controller->preparedBluetoothSDPPublished());
}

TEST_F(HIDLink, SlowPublicationHitsTheDeadlineAndALateResultIsStillAccepted) {
  backend->setHoldsPublications(true);
  controller->prepareTapped();
  pump();
  EXPECT_EQ(controller->panel().statusText, "Preparing Bluetooth…");
  advance(11900ms);
  EXPECT_EQ(controller->panel().statusText, "Preparing Bluetooth…");
  advance(100ms);
  EXPECT_EQ(controller->panel().statusText, "macOS Bluetooth is taking too long");
  // A second start is refused while the first runs.
  controller->prepareTapped();
  EXPECT_EQ(controller->panel().statusText, "Bluetooth setup is still running");
  backend->setHoldsPublications(false);
  pump();
  EXPECT_TRUE(controller->classicManagerReady());
  EXPECT_EQ(controller->panel().statusText, "Bluetooth is ready");
}

TEST_F(HIDLink, ResultAfterResetIsStale) {
  backend->setHoldsPublications(true);
  controller->prepareTapped();
  pump();
  controller->resetPrepareTapped();
  backend->setHoldsPublications(false);
  pump();
  EXPECT_TRUE(logged("[BTPrepare] ignoring stale SDP result reason=prepareTapped attempt=1 current=2"));
  EXPECT_FALSE(controller->classicManagerReady());
  EXPECT_FALSE(backend->channels().isListening(17));
  advance(12s);  // the old deadline does nothing
  EXPECT_EQ(controller->panel().statusText, "Bluetooth preparation reset");
}

TEST_F(HIDLink, PairingNotificationSavesTheDeviceAcrossControllers) {
  controller->installPairingNotificationObservers();
  controller->installPairingNotificationObservers();
  EXPECT_TRUE(logged("[Pairing] notification observers already installed"));
  controller->saveDeviceForReconnect("aa-bb-cc-dd-ee-ff ", " ", "test");
  EXPECT_EQ(defaults->stringForKey("savedDeviceAddress"), "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(defaults->stringForKey("savedDeviceName"), "AA:BB:CC:DD:EE:FF");
  // A blank name in the notification falls back to the address as the phone wrote it.
  center.post(NotificationName::easyBluetoothPairingCompleted, nullptr,
              {{"address", std::string("aa-bb-cc-dd-ee-ff ")}, {"name", std::string("  ")}});
  EXPECT_EQ(defaults->stringForKey("savedDeviceAddress"), "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(defaults->stringForKey("savedDeviceName"), "aa-bb-cc-dd-ee-ff");

  UserDefaults reopened(folder / "defaults.plist");
  BluetoothHIDPanelController later({runtime, &reopened, &main, time, &tutorial, &center});
  later.refreshSavedDeviceUI();
  EXPECT_EQ(later.panel().savedDeviceLine, "aa-bb-cc-dd-ee-ff \u00B7 AA:BB:CC:DD:EE:FF \u00B7 prepare Bluetooth first");
  EXPECT_TRUE(later.panel().forgetEnabled);
  EXPECT_FALSE(later.panel().reconnectEnabled);

  center.post(NotificationName::easyBluetoothPairingFailed, nullptr, {});
  EXPECT_FALSE(defaults->hasObject("savedDeviceAddress"));
  EXPECT_TRUE(logged("[SavedDevice] cleared reason=pairing failed; notification had no address"));
}

TEST_F(HIDLink, StabilisationPollsEverySecondAndTimesOutAt20s) {
  const std::string unknown = "11:22:33:44:55:66";  // not paired on the stack
  save(unknown);
  controller->beginPairingStabilization(unknown, "Other", "test", false);
  advance(19s);
  EXPECT_TRUE(logged("poll=19 source=test"));
  EXPECT_FALSE(logged("poll=20"));
  EXPECT_EQ(controller->panel().statusText, "Finishing Bluetooth pairing…");
  EXPECT_EQ(controller->panel().savedDeviceLine, "Test iPhone \u00B7 11:22:33:44:55:66 \u00B7 finishing pairing");
  advance(1s);
  EXPECT_TRUE(logged("[Pairing] stabilization timed out attempt=1 address=11:22:33:44:55:66"));
  EXPECT_EQ(controller->panel().statusText, "Bluetooth pairing is not ready");
  EXPECT_EQ(controller->pairingStabilizationAddress(), std::nullopt);
  EXPECT_EQ(defaults->stringForKey("savedDeviceAddress"), unknown);  // kept

  // A cancelled stabilisation's next check only logs.
  controller->beginPairingStabilization(unknown, "Other", "again", false);
  controller->forgetSavedDeviceTapped();
  advance(1s);
  EXPECT_TRUE(logged("[Pairing] stabilization check ignored stale attempt=2 current=3"));
}

TEST_F(HIDLink, AutoConnectPreparesConnectsAndDismissesTheOverlay) {
  save();
  phone.serve();
  std::vector<BluetoothAutoConnectOverlayState> overlays;
  QObject::connect(controller.get(), &BluetoothHIDPanelController::overlayChanged, [&] {
    if (auto& o = controller->bluetoothAutoConnectOverlay()) overlays.push_back(*o);
  });
  EXPECT_TRUE(controller->requestBluetoothAutoConnectIfEnabled("video path test"));
  controller->requestBluetoothAutoConnectIfEnabled("video path test");
  pump();
  PhoneEnd control = phone.accept(17);
  pump();
  PhoneEnd interrupt = phone.accept(19);
  pump();
  ASSERT_TRUE(controller->isBluetoothHIDConnected());
  EXPECT_EQ(interrupt.receive(), emptyReport);
  EXPECT_TRUE(controller->isInputActive());
  ASSERT_GE(overlays.size(), 4u);
  EXPECT_EQ(overlays[0].detail, "Looking for paired app device");
  EXPECT_EQ(overlays[1].detail, "Auto-connect is already in progress");
  EXPECT_EQ(overlays[2].detail, "Test iPhone");
  EXPECT_EQ(overlays.back().phase, BluetoothAutoConnectOverlayPhase::connected);
  EXPECT_EQ(overlays.back().message, "Bluetooth connected");
  EXPECT_EQ(overlays.back().detail, "Test iPhone");
  advance(1900ms);
  EXPECT_TRUE(controller->bluetoothAutoConnectOverlay().has_value());
  advance(100ms);
  EXPECT_FALSE(controller->bluetoothAutoConnectOverlay().has_value());

  // Already connected: a new attempt succeeds at once.
  controller->requestBluetoothAutoConnectIfEnabled("video path test");
  EXPECT_EQ(controller->bluetoothAutoConnectOverlay()->detail, "Bluetooth input is already connected");
}

TEST_F(HIDLink, AutoConnectOutcomesWithoutALink) {
  struct Case {
    const char* source;
    std::function<void(HIDLink&)> setUp;
    BluetoothAutoConnectOverlayPhase phase;
    const char* message;
    const char* detail;
  };
  using P = BluetoothAutoConnectOverlayPhase;
  const Case cases[] = {
      {"video path test", [](HIDLink&) {}, P::setupRequired, "Complete setup tutorial", "Pair Bluetooth once to enable auto-connect"},
      {"AIRPLAY mirror", [](HIDLink&) {}, P::setupRequired, "Complete setup tutorial", "Pair Bluetooth once to enable auto-connect"},
      {"toolbar", [](HIDLink&) {}, P::failed, "Bluetooth unavailable", "No app-paired device"},
      {"toolbar", [](HIDLink& t) { t.save("not an address"); }, P::failed, "Bluetooth unavailable", "Saved device address is invalid"},
      {"toolbar", [](HIDLink& t) { t.save("11:22:33:44:55:66"); }, P::failed, "Bluetooth unavailable", "First device is not paired"},
      {"toolbar",
       [](HIDLink& t) {
         t.save();
         t.runtime->setOutgoingOpensAllowed(false);
       },
       P::setupRequired, "Refresh Bluetooth pairing", "Forget Velmora on the iPhone, then pair again"},
  };
  for (auto& c : cases) {
    defaults->removeObject("savedDeviceAddress");
    runtime->setOutgoingOpensAllowed(true);
    controller = make();
    c.setUp(*this);
    controller->requestBluetoothAutoConnectIfEnabled(c.source);
    pump();
    ASSERT_TRUE(controller->bluetoothAutoConnectOverlay()) << c.detail;
    EXPECT_EQ(controller->bluetoothAutoConnectOverlay()->phase, c.phase) << c.detail;
    EXPECT_EQ(controller->bluetoothAutoConnectOverlay()->message, c.message);
    EXPECT_EQ(controller->bluetoothAutoConnectOverlay()->detail, c.detail);
    EXPECT_FALSE(controller->isBluetoothAutoConnectAttemptActive()) << c.detail;
  }
  EXPECT_EQ(controller->panel().statusText, "Bluetooth pairing needs refreshing");
}

TEST_F(HIDLink, AutoConnectAfterAFailedPreparationStartsANewOne) {
  save();
  // The first preparation fails: the stack refuses the record.
  std::filesystem::create_directory(folder / "velmora-sdp-record.xml");
  controller->prepareTapped();
  pump();
  EXPECT_EQ(controller->panel().statusText, "Bluetooth preparation failed");
  std::filesystem::remove(folder / "velmora-sdp-record.xml");
  phone.serve();
  controller->requestBluetoothAutoConnectIfEnabled("toolbar");
  pump();
  EXPECT_TRUE(logged("[AutoConnect] attempt=1 restarting failed Bluetooth preparation"));
  EXPECT_TRUE(controller->classicManagerReady());
  PhoneEnd control = phone.accept(17);
  EXPECT_GE(control.fd, 0);
}

TEST(InboundBinding, DecisionTable) {
  using D = InboundHIDPeerBindingPolicy::Decision;
  struct Case {
    int psm;
    std::optional<std::string_view> peer;
    bool paired;
    std::optional<std::string_view> tracked, saved;
    D expected;
  };
  const Case cases[] = {
      {1, "AA:BB:CC:DD:EE:FF", true, std::nullopt, "AA:BB:CC:DD:EE:FF", D::rejectUnsupportedPSM},
      {17, " ", true, std::nullopt, "AA:BB:CC:DD:EE:FF", D::rejectMissingAddress},
      {19, "AA:BB:CC:DD:EE:FF", false, std::nullopt, "AA:BB:CC:DD:EE:FF", D::rejectUnpaired},
      {19, "AA:BB:CC:DD:EE:FF", true, std::nullopt, std::nullopt, D::rejectNoTrustedBinding},
      {19, "AA:BB:CC:DD:EE:FF", true, std::nullopt, "11:22:33:44:55:66", D::rejectMismatchedAddress},
      {19, "AA:BB:CC:DD:EE:FF", true, "11:22:33:44:55:66", "AA:BB:CC:DD:EE:FF", D::rejectMismatchedAddress},
      {19, "AA:BB:CC:DD:EE:FF", true, std::nullopt, "aa-bb-cc-dd-ee-ff", D::accept},
      {17, "aa:bb:cc:dd:ee:ff", true, "AA-BB-CC-DD-EE-FF", std::nullopt, D::accept},
  };
  for (auto& c : cases)
    EXPECT_EQ(InboundHIDPeerBindingPolicy::decide(c.psm, c.peer, c.paired, c.tracked, c.saved), c.expected)
        << c.psm << " " << c.peer.value_or("nil") << " " << InboundHIDPeerBindingPolicy::name(c.expected);
}

TEST_F(HIDLink, PhoneOpenedChannelsBindForTheSavedDeviceAndArePublished) {
  save("aa-bb-cc-dd-ee-ff");
  prepare();
  PhoneEnd stranger = phone.connectIn(19, "11:22:33:44:55:66");
  pump();
  EXPECT_FALSE(controller->hasInterruptChannel());
  PhoneEnd interrupt = phone.connectIn(19, phoneAddress);
  pump();
  ASSERT_TRUE(controller->hasInterruptChannel());
  EXPECT_EQ(controller->activeDeviceAddress(), phoneAddress);
  PhoneEnd control = phone.connectIn(17, phoneAddress);
  pump();
  EXPECT_TRUE(controller->isBluetoothHIDConnected());
  EXPECT_EQ(interrupt.receive(), emptyReport);
}

TEST_F(HIDLink, ControlRepliesForEveryTransactionType) {
  save();
  prepare();
  phone.serve();
  PhoneEnd control, interrupt;
  connectOutgoing(control, interrupt);
  const std::pair<Bytes8, Bytes8> cases[] = {
      {{0x41}, emptyReport},  {{0x49, 0x01}, emptyReport}, {{0x42}, {0x00}}, {{0x43}, {0x00}},
      {{0x52, 0x01, 0x00}, {0x00}}, {{0x60}, {0xA0, 0x01}}, {{0x71}, {0x00}}, {{0x15}, {0x00}},
      {{0x00}, {0x00}}, {{0x80}, {0x00}}, {{0xF0}, {0x00}},
  };
  for (auto& [request, reply] : cases) {
    control.send(request);
    EXPECT_EQ(control.receive(), reply) << int(request[0]);
  }
  interrupt.send({0xA2, 0x01, 0x00});
  pump();
  EXPECT_TRUE(logged("[L2CAP] Interrupt/data channel payload observed; no control response needed"));
}

TEST_F(HIDLink, ClosingTheInterruptChannelTurnsInputOffAndANewOneSendsTheReportAgain) {
  save();
  prepare();
  phone.serve();
  PhoneEnd control, interrupt;
  connectOutgoing(control, interrupt);
  interrupt.reset();
  ASSERT_TRUE(waitUntil([&] {
    main.runPending();
    return !controller->hasInterruptChannel();
  }));
  EXPECT_FALSE(controller->isBluetoothHIDConnected());
  EXPECT_FALSE(controller->isInputActive());
  EXPECT_FALSE(controller->panel().sendEnabled);
  EXPECT_EQ(controller->panel().mouseStatusText, "Mouse passthrough: not connected");
  EXPECT_TRUE(controller->hasControlChannel());
  PhoneEnd again = phone.connectIn(19, phoneAddress);
  pump();
  EXPECT_TRUE(controller->isBluetoothHIDConnected());
  EXPECT_TRUE(controller->isInputActive());
  EXPECT_EQ(again.receive(), emptyReport);
}

TEST_F(HIDLink, AnOpenThatNeverCompletesIsClosedAfter8s) {
  save();
  prepare();
  phone.serve();
  controller->requestBluetoothAutoConnectIfEnabled("toolbar");
  main.runPending();  // the connect attempt and its completion, but no socket events
  main.runPending();
  ASSERT_EQ(runtime->openingCount(), 1u);
  time->advance(7900ms);
  main.runPending();
  EXPECT_EQ(runtime->openingCount(), 1u);
  time->advance(100ms);
  main.runPending();
  EXPECT_EQ(runtime->openingCount(), 0u);
  EXPECT_EQ(controller->panel().statusText, "Bluetooth HID channel timed out");
  EXPECT_EQ(controller->bluetoothAutoConnectOverlay()->detail, "HID channel timed out");
  pump();  // the cancelled open's socket event changes nothing
  EXPECT_FALSE(controller->hasControlChannel());
  // A later connect starts cleanly.
  PhoneEnd stale = phone.accept(17);
  controller->connectToAddress(phoneAddress, "Test iPhone");
  pump();
  PhoneEnd control = phone.accept(17);
  pump();
  PhoneEnd interrupt = phone.accept(19);
  pump();
  EXPECT_TRUE(controller->isBluetoothHIDConnected());
}

TEST_F(HIDLink, AFailedOpenTakesTheFailureRoadAtOnce) {
  save();
  prepare();
  // Nobody serves the phone's PSMs: the open is refused.
  controller->requestBluetoothAutoConnectIfEnabled("toolbar");
  pump();
  EXPECT_EQ(controller->panel().statusText, "Bluetooth HID channel failed");
  ASSERT_TRUE(controller->bluetoothAutoConnectOverlay());
  EXPECT_EQ(controller->bluetoothAutoConnectOverlay()->detail, "HID channel failed");
  EXPECT_EQ(controller->bluetoothAutoConnectOverlay()->phase, BluetoothAutoConnectOverlayPhase::failed);
}

namespace {

constexpr const char* mockPhone = "11:22:33:44:55:66";

// The link over BlueZ's D-Bus API, on python3-dbusmock's bluez5 template,
// with the phone's channels as AF_UNIX sockets.
class HIDLinkOnBlueZ : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!mock.ready()) GTEST_SKIP() << mock.failure();
    ASSERT_EQ(mock.call("/org/bluez", "org.bluez.Mock.AddAdapter", {"hci0", "Velmora test"}).exitCode, 0);
    ASSERT_EQ(mock.call("/org/bluez", "org.bluez.Mock.AddDevice", {"hci0", mockPhone, "iPhone"}).exitCode, 0);
    backend = std::make_shared<BlueZBluetoothBackend>(std::make_shared<UnixSeqpacketSocketFactory>(folder.path()));
    runtime = std::make_shared<ClassicBluetoothRuntime>(
        backend, [this] { return defaults->stringForKey("savedDeviceAddress"); }, &center);
    controller = std::make_unique<BluetoothHIDPanelController>(BluetoothHIDPanelController::Environment{
        runtime, defaults.get(), &main, time, &tutorial, &center});
  }
  void TearDown() override {
    controller.reset();
    runtime.reset();
    backend.reset();
  }
  bool settle(const std::function<bool()>& done) {
    return waitUntil([&] {
      main.runPending();
      return done();
    });
  }
  void advance(std::chrono::milliseconds by) {
    time->advance(by);
    main.runPending();
  }
  bool logged(std::string_view text) const {
    for (auto& entry : controller->logBuffer())
      if (entry.find(text) != std::string::npos) return true;
    return false;
  }
  void pairAndPrepare() {
    ASSERT_EQ(mock.call("/org/bluez", "org.bluez.Mock.PairDevice", {"hci0", mockPhone, "5898764"}).exitCode, 0);
    defaults->set("savedDeviceAddress", PlistValue(mockPhone));
    defaults->set("savedDeviceName", PlistValue("iPhone"));
    controller->prepareTapped();
    ASSERT_TRUE(settle([&] { return controller->classicManagerReady() && backend->isPairedAddress(mockPhone); }));
  }

  BlueZMock mock;
  TempDir folder{"velmora-hid-bluez"};
  std::unique_ptr<UserDefaults> defaults = std::make_unique<UserDefaults>(folder / "defaults.plist");
  std::shared_ptr<ManualTimeSource> time = std::make_shared<ManualTimeSource>();
  ManualQueue main{"main", time};
  InteractiveTutorialCoordinator tutorial{*defaults};
  NotificationCenter center;
  std::shared_ptr<BlueZBluetoothBackend> backend;
  std::shared_ptr<ClassicBluetoothRuntime> runtime;
  std::unique_ptr<BluetoothHIDPanelController> controller;
  Phone phone{folder.path(), mockPhone, {}};
};

}  // namespace

TEST_F(HIDLinkOnBlueZ, PreparationPublishesListensAndMakesTheAdapterVisibleFor120s) {
  controller->prepareTapped();
  ASSERT_TRUE(settle([&] { return controller->classicManagerReady(); }));
  EXPECT_NE(mock.methodCalls("/org/bluez", "RegisterProfile").find("00001124"), std::string::npos);
  EXPECT_TRUE(controller->areIncomingListenersRegistered());
  EXPECT_TRUE(std::filesystem::is_socket(folder / "velmora-17"));
  EXPECT_TRUE(std::filesystem::is_socket(folder / "velmora-19"));
  ASSERT_TRUE(settle([&] { return logged("[BTPrepare] device class set reason=prepareTapped attempt=1"); }));
  for (const char* name : {"Discoverable", "Pairable"})
    EXPECT_NE(mock.property("/org/bluez/hci0", "org.bluez.Adapter1", name)->find("true"), std::string::npos) << name;
  for (const char* name : {"DiscoverableTimeout", "PairableTimeout"})
    EXPECT_EQ(*mock.property("/org/bluez/hci0", "org.bluez.Adapter1", name), "(<uint32 120>,)\n") << name;
  // The mock's adapter is a laptop (0x00010c): the keyboard bits are missing.
  EXPECT_TRUE(logged("class=0x2540 result=adapter class 0x00010c is not a keyboard; set Class = 0x002540 in "
                     "/etc/bluetooth/main.conf"));
  EXPECT_EQ(controller->panel().statusText, "Bluetooth is ready");

  // With main.conf's keyboard class the result is 0.
  ASSERT_EQ(mock.call("/org/bluez/hci0", "org.freedesktop.DBus.Properties.Set",
                      {"org.bluez.Adapter1", "Class", "<uint32 9536>"}).exitCode, 0);
  ASSERT_TRUE(settle([&] { return backend->adapter()->deviceClass == 0x2540; }));
  controller->resetPrepareTapped();
  controller->prepareTapped();
  ASSERT_TRUE(settle([&] { return logged("[BTPrepare] device class set reason=prepareTapped attempt=3 class=0x2540 result=0"); }));
}

TEST_F(HIDLinkOnBlueZ, AfterTheConnectTimeoutTheFallbackPollsConnectedTwelveTimes) {
  pairAndPrepare();
  // The phone serves nothing yet: the first control open is refused.
  controller->connectToAddress(mockPhone, "iPhone");
  ASSERT_TRUE(settle([&] { return controller->panel().statusText == "Bluetooth HID channel failed"; }));
  advance(2900ms);
  EXPECT_FALSE(logged("invoking direct peer-backed connect fallback"));
  advance(100ms);
  EXPECT_TRUE(logged("[Connect] no connectionComplete and ACL is still down; invoking direct peer-backed connect "
                     "fallback attempt=1"));
  for (int poll = 1; poll < 12; ++poll) advance(250ms);
  EXPECT_FALSE(logged("[ConnectFallback] completed"));
  advance(250ms);
  EXPECT_TRUE(logged("[ConnectFallback] completed attempt=1 success=false device.isConnected=false"));
  EXPECT_EQ(controller->panel().statusText, "Bluetooth connection timed out");

  // Second attempt: the link comes up while the fallback polls.
  controller->connectToAddress(mockPhone, "iPhone");
  ASSERT_TRUE(settle([&] { return controller->panel().statusText == "Bluetooth HID channel failed"; }));
  advance(3000ms);
  advance(250ms);
  phone.serve();
  ASSERT_EQ(mock.call("/org/bluez", "org.bluez.Mock.ConnectDevice", {"hci0", mockPhone}).exitCode, 0);
  ASSERT_TRUE(settle([&] { return backend->device("/org/bluez/hci0/dev_11_22_33_44_55_66")->connected; }));
  advance(250ms);
  EXPECT_TRUE(logged("[ConnectFallback] completed attempt=2 success=true device.isConnected=true"));
  PhoneEnd control = phone.accept(17);
  EXPECT_GE(control.fd, 0);
  main.runPending();
  PhoneEnd interrupt = phone.accept(19);
  EXPECT_TRUE(settle([&] { return controller->isBluetoothHIDConnected(); }));
}
