/*
 * Checks how addresses are normalised, then runs the Bluetooth runtime, its loopback back end and
 * its pairing agent together over a temporary folder of Unix sockets. The test plays the phone
 * with raw sockets: it listens under ADDRESS-PSM for the runtime's opens, or connects to
 * velmora-PSM to be accepted or rejected. Results come back through completions, signals and
 * notifications; those that need the event loop are awaited with waitUntil(), and settle() then
 * shows that nothing more follows. A phone socket has to be listening before the open that is
 * meant to reach it.
 */
#include "Bluetooth/BluetoothRuntime.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <any>
#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "Bluetooth/BluetoothPairingAgent.h"
#include "Bluetooth/BluetoothPairingNotifications.h"
#include "Platform/Bluetooth/BluetoothL2CAPChannel.h"
#include "Platform/Bluetooth/LoopbackBluetoothBackend.h"
#include "Platform/Bluetooth/UnixSeqpacketSocketFactory.h"
#include "Platform/Queues/NotificationCenter.h"
#include "support/TestSupport.h"

using namespace velmora;
using velmora::test::TempDir;
using velmora::test::waitUntil;

// Outer white space is dropped, letters are raised to upper case, and each separator becomes a
// colon for the first candidate and a dash for the second. Text without separators, such as
// 123456789abc, gives the same string both ways and so yields one candidate.
TEST(BluetoothAddressCandidates, EveryWrittenFormGivesTheSameCandidates) {
  using List = std::vector<std::string>;
  struct Case {
    std::optional<std::string_view> text;
    List expected;
  };
  const Case cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {" \t\n ", {}},
      {" 12-34-56-78-9a-bc ", {"12:34:56:78:9A:BC", "12-34-56-78-9A-BC"}},
      {"12:34:56:78:9a:bc", {"12:34:56:78:9A:BC", "12-34-56-78-9A-BC"}},
      {"12:34-56:78-9a:bc", {"12:34:56:78:9A:BC", "12-34-56-78-9A-BC"}},
      {"123456789abc", {"123456789ABC"}},
      // No other check is made.
      {"not-an:address", {"NOT:AN:ADDRESS", "NOT-AN-ADDRESS"}},
  };
  for (const auto& c : cases) EXPECT_EQ(btNormalizedAddressCandidates(c.text), c.expected) << c.text.value_or("nil");
  EXPECT_TRUE(btAddressesMatch("aa-bb-cc-dd-ee-ff", " AA:BB:CC:DD:EE:FF"));
  EXPECT_FALSE(btAddressesMatch("AA:BB:CC:DD:EE:FF", "AA:BB:CC:DD:EE:00"));
  // Missing and empty addresses have no candidates, so they do not match even each other; an unset
  // saved address therefore cannot match a peer without one.
  EXPECT_FALSE(btAddressesMatch("", ""));
  EXPECT_FALSE(btAddressesMatch(std::nullopt, std::nullopt));
}

namespace {

constexpr const char* phoneAddress = "AA:BB:CC:DD:EE:FF";

// The phone's side of the loopback folder.
struct PhoneSocket {
  int fd = -1;
  ~PhoneSocket() {
    if (fd >= 0) ::close(fd);
  }
  static sockaddr_un addressOf(const std::filesystem::path& path) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // One byte less than the array is copied into a zeroed struct, which keeps the terminator. A
    // longer path would be cut short, so the folder's path has to stay small.
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    return sa;
  }
  // Listens where an outgoing open to the phone connects.
  void listenAt(const std::filesystem::path& path) {
    // SOCK_SEQPACKET keeps message boundaries, as L2CAP does: one send is one report on the other
    // side.
    fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    auto sa = addressOf(path);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
  }
  // Opens a channel to Velmora as the phone would, bound under its own address.
  void connectFrom(const std::filesystem::path& own, const std::filesystem::path& velmora) {
    fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    // An empty path leaves the socket unbound, so the accepting side sees a peer with no address.
    // Otherwise the bound file name tells it who is calling, and each name has to be new because
    // bind() fails on an existing file.
    if (!own.empty()) {
      auto mine = addressOf(own);
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&mine), sizeof mine), 0);
    }
    auto sa = addressOf(velmora);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
};

// Collects each completion in a list, so a second call would show as a second status instead of
// overwriting the first. The completion holds a pointer to this object, which has to outlive the
// open.
struct Opened {
  std::vector<int> statuses;
  std::shared_ptr<BluetoothL2CAPChannel> channel;
  BluetoothBackend::OpenCompletion completion() {
    return [this](int status, std::shared_ptr<BluetoothL2CAPChannel> c) {
      statuses.push_back(status);
      channel = std::move(c);
    };
  }
};

class LoopbackRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    backend = std::make_shared<LoopbackBluetoothBackend>(folder.path(), phoneAddress);
    // The saved address is read through the lambda at the time it is asked for, so a test may
    // change saved after SetUp().
    runtime = std::make_unique<BluetoothRuntime>(
        backend, [this] { return saved; }, &center);
    backend->start();
    QCoreApplication::processEvents();
  }
  // A few turns of the event loop: enough for anything already due.
  static void settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }
  // Whatever is observed gathers in posted, in order of arrival across all the names, and tokens
  // keeps the registrations for the life of the fixture.
  std::vector<Notification> observe(const char* name) {
    tokens.push_back(center.addObserver(name, [this](const Notification& n) { posted.push_back(n); }));
    return {};
  }

  // Members are destroyed in reverse order: the tokens and the runtime go before the center they
  // use, and the folder goes last, after the back end working in it.
  TempDir folder{"velmora-bt"};
  NotificationCenter center;
  std::optional<std::string> saved;
  std::shared_ptr<LoopbackBluetoothBackend> backend;
  std::unique_ptr<BluetoothRuntime> runtime;
  std::vector<ObserverToken> tokens;
  std::vector<Notification> posted;
};

}  // namespace

TEST_F(LoopbackRuntime, EachOpenCompletesOnceWithAChannelOrAnError) {
  PhoneSocket phone;
  // Only PSM 17 has a listener, so of the two opens below one succeeds and the other fails.
  phone.listenAt(folder / "AA:BB:CC:DD:EE:FF-17");
  Opened control, interrupt;
  runtime->openL2CAPChannel(phoneAddress, 17, control.completion(), nullptr);
  runtime->openL2CAPChannel(phoneAddress, 19, interrupt.completion(), nullptr);
  EXPECT_TRUE(control.statuses.empty());  // never inside the call
  ASSERT_TRUE(waitUntil([&] { return !control.statuses.empty() && !interrupt.statuses.empty(); }));
  // Gives a wrong second completion the chance to arrive before the lists are compared.
  settle();
  EXPECT_EQ(control.statuses, std::vector<int>{0});
  ASSERT_TRUE(control.channel && control.channel->isOpen());
  EXPECT_EQ(control.channel->psm(), 17);
  EXPECT_EQ(control.channel->remoteAddress(), phoneAddress);
  ASSERT_EQ(interrupt.statuses.size(), 1u);
  EXPECT_NE(interrupt.statuses[0], 0);  // nobody listens on 19
  EXPECT_EQ(interrupt.channel, nullptr);
  // The failed open has to leave the list of pending ones just as the successful one does.
  EXPECT_EQ(runtime->openingCount(), 0u);
}

TEST_F(LoopbackRuntime, CancelledOpenNeverCompletesAndResetEndsTheOthersOnce) {
  PhoneSocket phone;
  phone.listenAt(folder / "AA:BB:CC:DD:EE:FF-17");
  Opened cancelled, reset;
  auto id = runtime->openL2CAPChannel(phoneAddress, 17, cancelled.completion(), nullptr);
  // Both opens have the same address and PSM, so cancelling must go by id: the first falls silent
  // while this one stays pending.
  runtime->openL2CAPChannel(phoneAddress, 17, reset.completion(), nullptr);
  ASSERT_TRUE(runtime->btCacheAdapterIfEmpty());
  EXPECT_TRUE(runtime->cancelOpen(id));
  // The id was used up by the first cancel, so a second one reports that there was nothing to
  // cancel.
  EXPECT_FALSE(runtime->cancelOpen(id));
  // The reset completes what is still pending with ECANCELED inside the call, as the check before
  // any turn of the event loop shows, and drops the cached adapter too.
  runtime->resetRuntime("test");
  EXPECT_EQ(reset.statuses, std::vector<int>{ECANCELED});
  EXPECT_FALSE(runtime->cachedAdapter());
  settle();
  EXPECT_TRUE(cancelled.statuses.empty());
  EXPECT_EQ(reset.statuses.size(), 1u);
  // The return value tells whether an adapter was cached; the reset has already cleared it.
  EXPECT_FALSE(runtime->btClearCachedAdapter("again"));
}

TEST_F(LoopbackRuntime, RefusedOutgoingOpenTouchesNothing) {
  PhoneSocket phone;
  // The phone does listen on this channel, so the failure below can come only from the ban on
  // outgoing opens.
  phone.listenAt(folder / "AA:BB:CC:DD:EE:FF-19");
  runtime->setOutgoingOpensAllowed(false);
  Opened refused;
  std::vector<std::string> lines;
  runtime->openL2CAPChannel(phoneAddress, 19, refused.completion(), [&](const std::string& l) { lines.push_back(l); });
  ASSERT_TRUE(waitUntil([&] { return !refused.statuses.empty(); }));
  EXPECT_EQ(refused.statuses, std::vector<int>{EPERM});
  sockaddr_un sa{};
  socklen_t length = sizeof sa;
  ::fcntl(phone.fd, F_SETFL, O_NONBLOCK);
  // The listener was made non-blocking just above, so accept() returns at once with an error when
  // its queue is empty instead of waiting for ever.
  EXPECT_LT(::accept(phone.fd, reinterpret_cast<sockaddr*>(&sa), &length), 0);  // no connection arrived
}

TEST_F(LoopbackRuntime, AcceptsOnlyChannelsOfThePairedPhoneAtMediumSecurity) {
  ASSERT_TRUE(backend->listenForHIDChannels());
  std::vector<std::shared_ptr<BluetoothL2CAPChannel>> accepted;
  std::vector<std::string> rejections;
  QObject::connect(backend.get(), &BluetoothBackend::channelAccepted,
                   [&](std::shared_ptr<BluetoothL2CAPChannel> c) { accepted.push_back(std::move(c)); });
  QObject::connect(&backend->channels(), &BluetoothChannelHub::channelRejected,
                   [&](const std::string& address, std::uint16_t, const std::string& reason) {
                     rejections.push_back(address + " " + reason);
                   });

  PhoneSocket phone, stranger, anonymous, weak;
  phone.connectFrom(folder / "aa-bb-cc-dd-ee-ff-19", folder / "velmora-19");
  ASSERT_TRUE(waitUntil([&] { return accepted.size() == 1; }));
  EXPECT_EQ(accepted[0]->psm(), 19);
  // The address is reported as the peer wrote it, lower case and dashes included, although it was
  // matched to the paired phone regardless of form.
  EXPECT_EQ(accepted[0]->remoteAddress(), "aa-bb-cc-dd-ee-ff");
  accepted.clear();

  PhoneSocket colon;
  colon.connectFrom(folder / "AA:BB:CC:DD:EE:FF-a", folder / "velmora-17");
  // Waiting for either outcome lets a wrong rejection show up at once in the next line instead of
  // as a timeout.
  ASSERT_TRUE(waitUntil([&] { return accepted.size() == 1 || !rejections.empty(); }));
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0]->remoteAddress(), phoneAddress);

  stranger.connectFrom(folder / "11:22:33:44:55:66-a", folder / "velmora-17");
  anonymous.connectFrom({}, folder / "velmora-17");
  ASSERT_TRUE(waitUntil([&] { return rejections.size() == 2; })) << rejections.size();
  // The two callers queue on the same listener in the order they connected, which fixes the order
  // of the rejections.
  EXPECT_EQ(rejections[0], "11:22:33:44:55:66 peer is not paired");
  // The leading space comes from joining an empty address and the reason.
  EXPECT_EQ(rejections[1], " peer has no address");

  // Switched off just for the last caller: it is the paired phone, so the rejection can be due
  // only to the link's security.
  backend->socketFactory().setLinksSecure(false);
  weak.connectFrom(folder / "AA:BB:CC:DD:EE:FF-b", folder / "velmora-19");
  ASSERT_TRUE(waitUntil([&] { return rejections.size() == 3; }));
  EXPECT_EQ(rejections[2], "AA:BB:CC:DD:EE:FF link security below medium");
  // The list was cleared after the first channel, so the one left is the colon-form phone's and
  // none of the three rejected callers got in.
  EXPECT_EQ(accepted.size(), 1u);
}

TEST_F(LoopbackRuntime, PairingNotificationsCarryThePeer) {
  observe(NotificationName::easyBluetoothPairingFailed);
  observe(NotificationName::easyBluetoothPeerUnpaired);
  const std::string path = backend->devices().at(0).path;
  // No completion is passed; the failure has to be learned from the notification alone.
  runtime->pairDevice(path, nullptr);  // already paired: bluetoothd's error
  ASSERT_TRUE(waitUntil([&] { return posted.size() == 1; }));
  EXPECT_EQ(posted[0].name, NotificationName::easyBluetoothPairingFailed);
  EXPECT_EQ(std::any_cast<std::string>(posted[0].userInfo.at("error")),
            "org.bluez.Error.AlreadyExists: Already Paired");
  // A failed pairing names its peer by device path, while the unpaired notification below carries
  // address and name. The any_cast calls also check that the values are stored as std::string.
  EXPECT_EQ(std::any_cast<std::string>(posted[0].userInfo.at("peer")), path);

  backend->removeDevice(path, nullptr);
  ASSERT_TRUE(waitUntil([&] { return posted.size() == 2; }));
  EXPECT_EQ(posted[1].name, NotificationName::easyBluetoothPeerUnpaired);
  EXPECT_EQ(std::any_cast<std::string>(posted[1].userInfo.at("address")), phoneAddress);
  EXPECT_EQ(std::any_cast<std::string>(posted[1].userInfo.at("name")), "iPhone");
}

TEST_F(LoopbackRuntime, ResolvesPeersOfTheCachedAdapterByAnyWrittenForm) {
  EXPECT_FALSE(runtime->btResolvePeer("aa-bb-cc-dd-ee-ff", nullptr));  // nothing cached yet
  // Peers are looked up in the cached adapter, so the same question that failed above succeeds
  // once there is one.
  runtime->btCacheAdapterIfEmpty();
  auto peer = runtime->btResolvePeer(" aa-bb-cc-dd-ee-ff", nullptr);
  ASSERT_TRUE(peer);
  // The result carries the device's own colon form, not the text that was asked for.
  EXPECT_EQ(peer->address, phoneAddress);
  EXPECT_FALSE(runtime->btResolvePeer("AA:BB:CC:DD:EE:00", nullptr));
}

namespace {

// Holds each question until the test answers it.
struct HeldPrompt final : BluetoothPairingPrompt {
  // Kept answers can be called after the agent has settled a request by other means, which is how
  // the test checks that late answers are ignored.
  std::vector<std::function<void(bool)>> answers;
  std::vector<std::string> codes;
  int dismissed = 0;
  void confirmPairing(const Request&, std::function<void(bool)> answer) override {
    answers.push_back(std::move(answer));
  }
  void showCode(const Request&, const std::string& code) override { codes.push_back(code); }
  void dismiss() override { ++dismissed; }
};

}  // namespace

TEST_F(LoopbackRuntime, AgentAnswersEachRequestOnceEvenWhenCancelledOrSuperseded) {
  observe(NotificationName::easyBluetoothPairingFailed);
  HeldPrompt prompt;
  auto& agent = runtime->pairingAgent();
  agent.setPrompt(&prompt);
  const std::string path = backend->devices().at(0).path;
  agent.beginPairingFlow();
  EXPECT_TRUE(backend->isDefaultAgent());

  std::vector<std::string> replies;
  // A reply without an error is recorded as "ok", so the list shows both how often and how each
  // request was answered.
  auto record = [&](const std::optional<BluetoothBackend::Error>& e) { replies.push_back(e ? e->name : "ok"); };
  agent.requestConfirmation(path, 4321, record);
  agent.requestAuthorization(path, record);  // replaces the unanswered one
  // Both questions reached the prompt, but the arrival of the second rejected the first, so
  // bluetoothd is not left waiting for an answer.
  ASSERT_EQ(prompt.answers.size(), 2u);
  EXPECT_EQ(replies, std::vector<std::string>{"org.bluez.Error.Rejected"});
  prompt.answers[0](true);  // too late: already answered
  EXPECT_EQ(replies.size(), 1u);

  // Cancelling settles the open request with Canceled, takes the prompt down and posts one pairing
  // failure for the device.
  agent.cancel();
  EXPECT_EQ(replies, (std::vector<std::string>{"org.bluez.Error.Rejected", "org.bluez.Error.Canceled"}));
  EXPECT_EQ(prompt.dismissed, 1);
  prompt.answers[1](true);
  EXPECT_EQ(replies.size(), 2u);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(std::any_cast<std::string>(posted[0].userInfo.at("peer")), path);

  agent.displayPasskey(path, 42, 0);
  // Passkeys are shown with six digits, so 42 is padded to 000042 to match what the phone
  // displays.
  EXPECT_EQ(prompt.codes, std::vector<std::string>{"000042"});
  agent.endPairingFlow();
  EXPECT_FALSE(backend->isDefaultAgent());
  agent.cancel();  // outside the flow with nothing asked: no notification
  EXPECT_EQ(posted.size(), 1u);
}
