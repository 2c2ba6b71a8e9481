/*
 * Exercises the L2CAP channel over a local socket pair instead of a Bluetooth link: the channel is
 * handed one end, the test reads and writes the raw other end, and the channel's signals are
 * recorded in ChannelPair. What the signals report arrives through the Qt event loop, so the tests
 * wait on a condition or pump events before they look at the records. The last test asks the
 * socket factory for sockets and expects errno values back.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cerrno>
#include <vector>

#include "Platform/Bluetooth/BluetoothL2CAPChannel.h"
#include "Platform/Bluetooth/L2capSocketFactory.h"
#include "support/TestSupport.h"

using namespace velmora;
using velmora::test::waitUntil;

namespace {

// The signal handlers capture this. The declared destructor and the unique_ptr member leave the
// struct neither copyable nor movable, so that pointer cannot go stale.
struct ChannelPair {
  // -1 means there is nothing left for the destructor to close.
  int peer = -1;
  std::unique_ptr<BluetoothL2CAPChannel> channel;
  std::vector<QByteArray> received;
  std::vector<int> completions;
  std::vector<int> closes;
  int queueSpace = 0;

  ChannelPair() {
    int fds[2];
    // SOCK_SEQPACKET keeps message boundaries, which a stream socket would not. SOCK_NONBLOCK
    // applies to both ends, so reading an empty peer fails at once instead of hanging the test.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    peer = fds[1];
    channel = std::make_unique<BluetoothL2CAPChannel>(fds[0], "AA:BB:CC:DD:EE:FF", 19);
    QObject::connect(channel.get(), &BluetoothL2CAPChannel::dataReceived,
                     [this](const QByteArray& m) { received.push_back(m); });
    QObject::connect(channel.get(), &BluetoothL2CAPChannel::writeComplete, [this](int s) { completions.push_back(s); });
    QObject::connect(channel.get(), &BluetoothL2CAPChannel::closed, [this](int e) { closes.push_back(e); });
    QObject::connect(channel.get(), &BluetoothL2CAPChannel::queueSpaceAvailable, [this] { ++queueSpace; });
  }
  ~ChannelPair() {
    if (peer >= 0) ::close(peer);
  }
};

}  // namespace

TEST(BluetoothL2CAPChannel, KeepsMessageBoundariesBothWays) {
  ChannelPair pair;
  const std::uint8_t keyboard[] = {0xA1, 0x01, 0, 0, 0x04, 0, 0, 0, 0, 0, 0};
  // A return of 0 means the message was accepted; its completion is reported separately through
  // writeComplete.
  ASSERT_EQ(pair.channel->write(keyboard), 0);
  ASSERT_TRUE(waitUntil([&] { return pair.completions.size() == 1; }));
  EXPECT_EQ(pair.completions[0], 0);
  std::uint8_t buffer[64];
  // The buffer is larger than the report, so one read returning exactly 11 shows that the message
  // was neither cut nor padded.
  ASSERT_EQ(::recv(pair.peer, buffer, sizeof buffer, 0), 11);
  EXPECT_EQ(buffer[4], 0x04);

  // Two sends of 2 and 1 bytes must arrive as two entries, not as one of 3 bytes.
  ASSERT_EQ(::send(pair.peer, "\x52\x01", 2, 0), 2);
  ASSERT_EQ(::send(pair.peer, "\x41", 1, 0), 1);
  ASSERT_TRUE(waitUntil([&] { return pair.received.size() == 2; }));
  EXPECT_EQ(pair.received[0], QByteArray("\x52\x01", 2));
  EXPECT_EQ(pair.received[1], QByteArray("\x41", 1));
}

TEST(BluetoothL2CAPChannel, HangUpClosesOnceAndLaterWritesFail) {
  ChannelPair pair;
  ::close(pair.peer);
  // Keeps the destructor from closing the same number again, by when it could belong to another
  // descriptor.
  pair.peer = -1;
  ASSERT_TRUE(waitUntil([&] { return !pair.closes.empty(); }));
  // Gives a second closed signal the chance to arrive; comparing the whole list with {0} then
  // checks both the count and the status.
  QCoreApplication::processEvents();
  EXPECT_EQ(pair.closes, std::vector<int>{0});
  EXPECT_FALSE(pair.channel->isOpen());
  const std::uint8_t release[] = {0xA1, 0x02, 0, 0};
  EXPECT_EQ(pair.channel->write(release), ENOTCONN);
}

// An empty message reads as 0 bytes, like the peer's end: it is skipped and
// the link stays; what the peer sent before hanging up is still delivered.
TEST(BluetoothL2CAPChannel, EmptyMessagesAreSkippedAndOnlyAHangUpCloses) {
  const QByteArray report("\xA1\x01", 2);
  struct Case {
    const char* name;
    std::vector<QByteArray> sent;
    bool hangUp;
    std::vector<QByteArray> received;
  };
  const Case cases[] = {
      {"empty then a report", {{}, report}, false, {report}},
      {"several empty", {{}, {}, {}}, false, {}},
      {"empty, a report, then the end", {{}, report}, true, {report}},
      {"a report, empty, then the end", {report, {}}, true, {report}},
      {"only empty, then the end", {{}}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelPair pair;
    // An empty entry goes out as a real message of length 0, because the socket type preserves
    // messages.
    for (const auto& m : c.sent) ASSERT_EQ(::send(pair.peer, m.constData(), m.size(), 0), m.size());
    if (c.hangUp) {
      ::close(pair.peer);
      pair.peer = -1;
      ASSERT_TRUE(waitUntil([&] { return !pair.closes.empty(); }));
      EXPECT_EQ(pair.closes, std::vector<int>{0});
    } else {
      // A message after them shows that they were read and the link stayed.
      ASSERT_EQ(::send(pair.peer, "\x41", 1, 0), 1);
      ASSERT_TRUE(waitUntil([&] { return !pair.received.empty() && pair.received.back() == "\x41"; }));
      // Drops the marker so that the comparison below sees only the messages of the case itself.
      pair.received.pop_back();
      EXPECT_TRUE(pair.closes.empty());
      EXPECT_TRUE(pair.channel->isOpen());
    }
    EXPECT_EQ(pair.received, c.received);
  }
}

TEST(BluetoothL2CAPChannel, FullSocketRefusesWithEagainThenReportsQueueSpace) {
  ChannelPair pair;
  // A small send buffer makes the socket fill up after few writes.
  int small = 4096;
  ::setsockopt(pair.channel->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::vector<std::uint8_t> report(512, 0xA1);
  int accepted = 0, status = 0;
  while ((status = pair.channel->write(report)) == 0) ++accepted;
  EXPECT_EQ(status, EAGAIN);
  EXPECT_GT(accepted, 0);
  QCoreApplication::processEvents();
  EXPECT_EQ(pair.queueSpace, 0);  // nothing has drained yet
  std::uint8_t buffer[1024];
  // Empties the peer's queue; the loop ends when the non-blocking read finds nothing more and
  // returns -1.
  while (::recv(pair.peer, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
  }
  ASSERT_TRUE(waitUntil([&] { return pair.queueSpace == 1; }));
  EXPECT_EQ(pair.channel->write(report), 0);
  // Accepted writes complete once each, including the one made after draining; the refused write
  // must not add a completion.
  ASSERT_TRUE(waitUntil([&] { return static_cast<int>(pair.completions.size()) == accepted + 1; }));
}

TEST(BluetoothL2CAPChannel, ClosedByUsReportsNothing) {
  ChannelPair pair;
  // The send below may hit a closed connection; MSG_NOSIGNAL turns the SIGPIPE that would end the
  // process into an ignored error.
  pair.channel->close();
  ::send(pair.peer, "\xA1", 1, MSG_NOSIGNAL);
  QCoreApplication::processEvents();
  EXPECT_TRUE(pair.received.empty());
  EXPECT_TRUE(pair.closes.empty());
}

TEST(L2capSocketFactory, KernelWithoutBluetoothFailsEverySocketCleanly) {
  L2capSocketFactory factory;
  auto listener = factory.listen(17);
  auto outgoing = factory.connect("AA:BB:CC:DD:EE:FF", 19);
  // A listener that opens means the address family exists, so the errors expected below would not
  // apply.
  if (listener) GTEST_SKIP() << "this kernel has Bluetooth";
  EXPECT_EQ(listener.error(), EAFNOSUPPORT);
  ASSERT_FALSE(outgoing);
  EXPECT_EQ(outgoing.error(), EAFNOSUPPORT);
  // The bad address gives EINVAL even where the family is unsupported, so it has to be rejected
  // before a socket is requested.
  EXPECT_EQ(factory.connect("not an address", 19).error(), EINVAL);
}
