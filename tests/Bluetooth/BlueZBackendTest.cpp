// BlueZ over D-Bus against python3-dbusmock's bluez5 template, which stands
// where bluetoothd would on this machine.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <any>

#include "Bluetooth/BluetoothPairingAgent.h"
#include "Bluetooth/BluetoothPairingNotifications.h"
#include "Bluetooth/BluetoothRuntime.h"
#include "Bluetooth/KeyPadController.h"
#include "Platform/Bluetooth/BlueZBluetoothBackend.h"
#include "Platform/Bluetooth/UnixSeqpacketSocketFactory.h"
#include "Platform/Queues/NotificationCenter.h"
#include "support/BlueZMock.h"
#include "support/TestSupport.h"

using namespace velmora;
using velmora::test::BlueZMock;
using velmora::test::TempDir;
using velmora::test::waitUntil;

namespace {

// Runs the BlueZ back-end, its pairing agent and the runtime on top of it against a mock daemon,
// and checks both what the mock was told and what the runtime posts. The fixture puts one adapter
// and two devices on the mock, then starts the back-end and waits until it has seen them. Replies,
// property changes and notifications arrive through the event loop, so tests wait for a state
// before they check it. They steer the agent through `saved` and `prompt`, and read the outcome
// from `posted`.
constexpr const char* phone = "11:22:33:44:55:66";
constexpr const char* phonePath = "/org/bluez/hci0/dev_11_22_33_44_55_66";
constexpr const char* otherPath = "/org/bluez/hci0/dev_22_33_44_55_66_77";

struct FakePrompt final : BluetoothPairingPrompt {
  bool accept = true;
  std::vector<Request> asked;
  int dismissed = 0;
  // Answers before it returns, so the agent's reply needs no further step from the test. The
  // request is stored first, which means a refused one is counted in `asked` too.
  void confirmPairing(const Request& request, std::function<void(bool)> answer) override {
    asked.push_back(request);
    answer(accept);
  }
  void showCode(const Request&, const std::string&) override {}
  void dismiss() override { ++dismissed; }
};

class BlueZBackend : public ::testing::Test {
 protected:
  // The order matters. The mock's adapter and devices exist before `start`, and the observers are
  // in place by then, so no notification is missed. The final wait lets the tests use
  // `backend->adapter()` without checking it for null first.
  void SetUp() override {
    if (!mock.ready()) VELMORA_SKIP_UNLESS_CI() << mock.failure();
    ASSERT_EQ(mock.call("/org/bluez", "org.bluez.Mock.AddAdapter", {"hci0", "Velmora test"}).exitCode, 0);
    ASSERT_EQ(mock.call("/org/bluez", "org.bluez.Mock.AddDevice", {"hci0", phone, "iPhone"}).exitCode, 0);
    ASSERT_EQ(mock.call("/org/bluez", "org.bluez.Mock.AddDevice", {"hci0", "22:33:44:55:66:77", "Other"}).exitCode, 0);
    backend = std::make_shared<BlueZBluetoothBackend>(std::make_shared<UnixSeqpacketSocketFactory>(folder.path()));
    // The saved address is handed over as a function, so a test can change `saved` after the
    // runtime has been built and the agent sees the new value.
    runtime = std::make_unique<BluetoothRuntime>(
        backend, [this] { return saved; }, &center);
    runtime->pairingAgent().setPrompt(&prompt);
    for (const char* name : {NotificationName::easyBluetoothPairingCompleted,
                             NotificationName::easyBluetoothPairingFailed, NotificationName::easyBluetoothPeerUnpaired})
      tokens.push_back(center.addObserver(name, [this](const Notification& n) { posted.push_back(n); }));
    backend->start();
    ASSERT_TRUE(waitUntil([&] { return backend->adapter() && backend->devices().size() == 2; }));
  }

  // Turns a call with a completion into one that returns its error. An empty result means success,
  // hence the `EXPECT_FALSE(await(...))` in the tests. A completion that does not come in time
  // also leaves the result empty, but then the expectation in here fails.
  std::optional<BluetoothBackend::Error> await(const std::function<void(BluetoothBackend::Completion)>& call) {
    bool done = false;
    std::optional<BluetoothBackend::Error> result;
    call([&](const std::optional<BluetoothBackend::Error>& e) {
      result = e;
      done = true;
    });
    EXPECT_TRUE(waitUntil([&] { return done; }));
    return result;
  }

  // Has the mock call our agent at the back-end's own bus name. The result is "ok" or the D-Bus
  // error name. `extra` carries the one further argument some methods take: a passkey, or a
  // service UUID.
  std::string agentCall(const std::string& method, const std::string& device, const std::string& extra = "") {
    return mock.callAgent(backend->connection().baseService().toStdString(), method, device, extra);
  }

  // Without these resets the members would go in reverse order of declaration, `posted` and
  // `tokens` before the runtime. Here the runtime and back-end shut down while the vector their
  // observers write to still exists. After a failed or skipped set-up both pointers may be null,
  // and resetting them does nothing.
  void TearDown() override {
    runtime.reset();
    backend.reset();
  }

  // Declared first and so destroyed last, after everything that talks to it.
  BlueZMock mock;
  TempDir folder{"velmora-bluez"};
  NotificationCenter center;
  std::optional<std::string> saved;
  FakePrompt prompt;
  std::shared_ptr<BlueZBluetoothBackend> backend;
  std::unique_ptr<BluetoothRuntime> runtime;
  std::vector<ObserverToken> tokens;
  std::vector<Notification> posted;
};

std::string text(const Notification& n, const char* key) {
  auto it = n.userInfo.find(key);
  return it == n.userInfo.end() ? "<none>" : std::any_cast<std::string>(it->second);
}

}  // namespace

TEST_F(BlueZBackend, PowerDiscoveryAndVisibilityReachTheAdapter) {
  EXPECT_TRUE(backend->adapter()->powered);
  // The completion and the changed property are two separate messages, so the finished call does
  // not yet prove the new state. The test waits for the back-end's copy to change, then asks the
  // mock itself.
  EXPECT_FALSE(await([&](auto done) { backend->setPowered(false, done); }));
  ASSERT_TRUE(waitUntil([&] { return !backend->adapter()->powered; }));
  EXPECT_NE(mock.property("/org/bluez/hci0", "org.bluez.Adapter1", "Powered")->find("false"), std::string::npos);

  EXPECT_FALSE(await([&](auto done) { backend->setDiscovering(true, done); }));
  ASSERT_TRUE(waitUntil([&] { return backend->adapter()->discovering; }));
  EXPECT_FALSE(await([&](auto done) { backend->setDiscovering(false, done); }));
  ASSERT_TRUE(waitUntil([&] { return !backend->adapter()->discovering; }));

  EXPECT_FALSE(await([&](auto done) { backend->setDiscoverable(true, done); }));
  // A single `setDiscoverable(true)` turns on pairable as well, and gives both a limit of 120
  // seconds, after which BlueZ switches them off again.
  ASSERT_TRUE(waitUntil([&] { return backend->adapter()->discoverable && backend->adapter()->pairable; }));
  EXPECT_EQ(*mock.property("/org/bluez/hci0", "org.bluez.Adapter1", "DiscoverableTimeout"), "(<uint32 120>,)\n");
  EXPECT_EQ(*mock.property("/org/bluez/hci0", "org.bluez.Adapter1", "PairableTimeout"), "(<uint32 120>,)\n");
}

TEST_F(BlueZBackend, PairingAndRemovalPostTheirNotifications) {
  // No completion is passed, so the outcome can be seen through the notifications alone.
  runtime->pairDevice(phonePath, nullptr);
  ASSERT_TRUE(waitUntil([&] { return posted.size() == 1; }));
  EXPECT_EQ(posted[0].name, NotificationName::easyBluetoothPairingCompleted);
  EXPECT_EQ(text(posted[0], "address"), phone);
  EXPECT_EQ(text(posted[0], "name"), "iPhone");
  EXPECT_EQ(text(posted[0], "peer"), phonePath);

  // Paired from elsewhere (the phone's side), with a dash-form address in the call.
  ASSERT_EQ(mock.call("/org/bluez", "org.bluez.Mock.PairDevice", {"hci0", "22:33:44:55:66:77", "5898764"}).exitCode, 0);
  // The runtime did not start this pairing. The notification has to follow from the device's
  // changed state.
  ASSERT_TRUE(waitUntil([&] { return posted.size() == 2; }));
  EXPECT_EQ(text(posted[1], "address"), "22:33:44:55:66:77");

  runtime->pairDevice(phonePath, nullptr);  // already paired
  ASSERT_TRUE(waitUntil([&] { return posted.size() == 3; }));
  EXPECT_EQ(posted[2].name, NotificationName::easyBluetoothPairingFailed);
  // `rfind` with position 0 is a prefix test: the text starts with the D-Bus error name, and
  // whatever message follows it is left open.
  EXPECT_EQ(text(posted[2], "error").rfind("org.bluez.Error.AlreadyExists", 0), 0u) << text(posted[2], "error");

  EXPECT_FALSE(await([&](auto done) { backend->removeDevice(phonePath, done); }));
  ASSERT_TRUE(waitUntil([&] { return posted.size() == 4; }));
  EXPECT_EQ(posted[3].name, NotificationName::easyBluetoothPeerUnpaired);
  EXPECT_EQ(text(posted[3], "peer"), phonePath);
  EXPECT_FALSE(backend->device(phonePath));
}

TEST_F(BlueZBackend, RecordIsRegisteredOnceAndAgainWhenBluetoothdRestarts) {
  KeyPadController controller;
  std::vector<bool> results;
  controller.publishSDPWithoutHostLookup(*backend, [&](bool ok) { results.push_back(ok); });
  // Both calls are made before the event loop runs, so the first cannot have been answered yet.
  // One registration then has to satisfy both callers.
  controller.publishSDPWithoutHostLookup(*backend, [&](bool ok) { results.push_back(ok); });  // waits for the first
  ASSERT_TRUE(waitUntil([&] { return results.size() == 2; }));
  EXPECT_EQ(results, (std::vector<bool>{true, true}));
  controller.publishSDPWithoutHostLookup(*backend, [&](bool ok) { results.push_back(ok); });
  // No wait comes before this check: once the record is registered, the callback runs inside the
  // call itself.
  EXPECT_EQ(results.size(), 3u);  // at once

  std::string calls = mock.methodCalls("/org/bluez", "RegisterProfile");
  EXPECT_NE(calls.find("'/com/tamsel/Velmora/hid_profile'"), std::string::npos) << calls;
  EXPECT_NE(calls.find("'00001124-0000-1000-8000-00805f9b34fb'"), std::string::npos);
  EXPECT_NE(calls.find("'Role': <'server'>"), std::string::npos);
  EXPECT_NE(calls.find("'RequireAuthentication': <true>"), std::string::npos);
  EXPECT_NE(calls.find("05010906a101"), std::string::npos);  // the report descriptor inside the record
  // The options name no PSM, so the daemon is not asked to listen. The back-end opens the HID
  // channels itself in `listenForHIDChannels`.
  EXPECT_EQ(calls.find("'PSM': <"), std::string::npos);
  EXPECT_EQ(calls.find("uint64", calls.find("uint64") + 1), std::string::npos) << "registered twice: " << calls;
  EXPECT_NE(mock.methodCalls("/org/bluez", "RegisterAgent").find("'DisplayYesNo'"), std::string::npos);

  // The test publishes nothing after this point, so a record in the restarted daemon's log was put
  // there by the back-end on its own.
  ASSERT_TRUE(mock.restart());
  ASSERT_TRUE(waitUntil(
      [&] { return mock.methodCalls("/org/bluez", "RegisterProfile").find("00001124") != std::string::npos; }));
  EXPECT_NE(mock.methodCalls("/org/bluez", "RegisterAgent").find("/com/tamsel/Velmora/agent"), std::string::npos);
  // A restart has forgotten nothing the phone paired: no unpaired notification.
  EXPECT_TRUE(posted.empty());
}

TEST_F(BlueZBackend, AgentRefusesOutsideTheFlowAndAsksTheUserInIt) {
  prompt.accept = true;
  // With no pairing flow open the agent refuses by itself. The prompt is set to accept, so the
  // empty `asked` shows that the user was not consulted.
  EXPECT_EQ(agentCall("RequestConfirmation", phonePath, "123456"), "org.bluez.Error.Rejected");
  EXPECT_EQ(agentCall("RequestAuthorization", phonePath), "org.bluez.Error.Rejected");
  EXPECT_TRUE(prompt.asked.empty());

  // From here the agent puts confirmations for this one device to the user. Another device is
  // still refused, and so is a PIN code request from the chosen one.
  runtime->pairingAgent().beginPairingFlow(std::string(phonePath));
  EXPECT_EQ(agentCall("RequestConfirmation", phonePath, "123456"), "ok");
  ASSERT_EQ(prompt.asked.size(), 1u);
  EXPECT_EQ(prompt.asked[0].passkey, 123456u);
  EXPECT_EQ(prompt.asked[0].address, phone);
  EXPECT_EQ(agentCall("RequestConfirmation", otherPath, "654321"), "org.bluez.Error.Rejected");  // not the chosen one
  EXPECT_EQ(agentCall("RequestPinCode", phonePath), "org.bluez.Error.Rejected");
  prompt.accept = false;
  EXPECT_EQ(agentCall("RequestConfirmation", phonePath, "111111"), "org.bluez.Error.Rejected");
  EXPECT_NE(mock.methodCalls("/org/bluez", "RequestDefaultAgent").find("/com/tamsel/Velmora/agent"), std::string::npos);

  // `Cancel` names no device. The peer in the failure notification comes from the open flow, and
  // the single `dismissed` shows that the confirmations answered earlier dismissed nothing.
  EXPECT_EQ(agentCall("Cancel", ""), "ok");
  ASSERT_TRUE(waitUntil([&] { return !posted.empty(); }));
  EXPECT_EQ(posted.back().name, NotificationName::easyBluetoothPairingFailed);
  EXPECT_EQ(text(posted.back(), "peer"), phonePath);
  EXPECT_EQ(prompt.dismissed, 1);

  runtime->pairingAgent().endPairingFlow();
  EXPECT_EQ(agentCall("RequestConfirmation", phonePath, "123456"), "org.bluez.Error.Rejected");
}

TEST_F(BlueZBackend, AgentAuthorisesServicesForTheSavedDeviceOnly) {
  const std::string hid = BluetoothBackend::hidServiceUUID;
  EXPECT_EQ(agentCall("AuthorizeService", phonePath, hid), "org.bluez.Error.Rejected");  // nothing saved
  // Saved with dashes while BlueZ uses colons; the comparison must not depend on the separator.
  saved = "11-22-33-44-55-66";
  EXPECT_EQ(agentCall("AuthorizeService", phonePath, hid), "ok");
  EXPECT_EQ(agentCall("AuthorizeService", otherPath, hid), "org.bluez.Error.Rejected");

  // Anyone but org.bluez is refused, even for the saved device.
  runtime->pairingAgent().beginPairingFlow();
  const std::string ours = backend->connection().baseService().toStdString();
  // This call comes from a connection that does not own org.bluez. The agent answers from this
  // same process, so the call must leave the event loop free to run.
  EXPECT_EQ(mock.callWithoutBlocking(ours, BlueZBluetoothBackend::agentPath, "org.bluez.Agent1", "AuthorizeService",
                                     {QVariant::fromValue(QDBusObjectPath(phonePath)), QString::fromStdString(hid)}),
            "org.bluez.Error.Rejected");
  EXPECT_EQ(mock.callWithoutBlocking(ours, BlueZBluetoothBackend::agentPath, "org.bluez.Agent1", "RequestConfirmation",
                                     {QVariant::fromValue(QDBusObjectPath(phonePath)), QVariant::fromValue(uint(1))}),
            "org.bluez.Error.Rejected");
  EXPECT_TRUE(prompt.asked.empty());
}

TEST_F(BlueZBackend, KernelWithoutBluetoothReportsNoBluetoothForTheChannels) {
  // Built without the fixture's socket factory, so it tries real Bluetooth sockets. Where the
  // kernel has them the error under test cannot occur, and the test is skipped.
  BlueZBluetoothBackend real;  // L2CAP sockets, as in production
  auto listening = real.listenForHIDChannels();
  if (listening) GTEST_SKIP() << "this kernel has Bluetooth";
  EXPECT_EQ(listening.error().message, "no Bluetooth");
  EXPECT_FALSE(real.channels().isListening(17));
  // The AF_UNIX channels of the test back-end serve both PSMs.
  ASSERT_TRUE(backend->listenForHIDChannels());
  // 17 and 19 are the HID control and interrupt PSMs. The fixture's factory makes one socket file
  // for each in the temporary folder.
  EXPECT_TRUE(std::filesystem::is_socket(folder / "velmora-17"));
  EXPECT_TRUE(std::filesystem::is_socket(folder / "velmora-19"));
}
