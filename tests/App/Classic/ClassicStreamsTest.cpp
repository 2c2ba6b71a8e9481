/*
 * Takes one set of classic streams from creation to disconnect, with a real local listener as the
 * peer and an event loop run by hand. The holder is created through AppState, filled with three
 * stream managers, read back through the port interface and emptied by `disconnect`. Slots on the
 * change signals append to the shared `order` vector, so the test compares whole sequences of
 * announcements, not just end states.
 */
#include <gtest/gtest.h>

#include <QTcpServer>
#include <string>
#include <vector>

#include "App/AppState.h"
#include "App/Classic/ClassicStreams.h"
#include "Display/H264StreamManager.h"
#include "Display/MJPEGStreamManager.h"
#include "Display/ScreenshotStreamManager.h"
#include "Platform/Queues/NotificationCenter.h"
#include "support/ManualEventLoop.h"

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

TEST(ClassicStreams, HeldOncePerStateAnnouncedAndStoppedInOrderByADisconnect) {
  ManualEventLoop loop;
  NotificationCenter center;
  AppState state{center};
  QTcpServer listener;  // accepts the H.264 and MJPEG connections and says nothing
  ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
  const QUrl url("http://127.0.0.1:" + QString::number(listener.serverPort()));
  auto h264 = std::make_shared<H264StreamManager>("127.0.0.1", listener.serverPort(), &loop.main);
  auto mjpeg = std::make_shared<MJPEGStreamManager>(url, &loop.main);
  auto shots = std::make_shared<ScreenshotStreamManager>(url, &loop.main);

  // Both lookups must come before the first `of`, which creates the holder; from then on `in` and
  // `classicStreams` return that same object.
  EXPECT_EQ(state.classicStreams(), nullptr);
  EXPECT_EQ(ClassicStreams::in(state), nullptr);
  ClassicStreams& streams = ClassicStreams::of(state);
  EXPECT_EQ(&ClassicStreams::of(state), &streams);
  EXPECT_EQ(ClassicStreams::in(state), &streams);
  EXPECT_EQ(state.classicStreams(), &streams);

  std::vector<std::string> order;
  // Takes its snapshot while the signal is being raised, and adds the screenshot stream's own flag
  // so that an entry shows whether the stop came before the release.
  auto held = [&] {
    std::string s = "held:";
    if (streams.h264()) s += " h264";
    if (streams.mjpeg()) s += " mjpeg";
    if (streams.screenshots()) s += " shots";
    return s + (shots->isStreaming() ? ", shots streaming" : ", shots stopped");
  };
  QObject::connect(&streams, &ClassicStreams::changed, [&] { order.push_back(held()); });
  streams.setH264(h264);
  streams.setH264(h264);  // the same stream again: no change
  streams.setMJPEG(mjpeg);
  shots->start(15);
  streams.setScreenshots(shots);
  EXPECT_EQ(order, (std::vector<std::string>{"held: h264, shots stopped", "held: h264 mjpeg, shots stopped",
                                             "held: h264 mjpeg shots, shots streaming"}));

  // The port that velmora's own code sees hands out the same streams.
  using Stream = ClassicStreamsPort::Stream;
  const ClassicStreamsPort& port = *state.classicStreams();
  EXPECT_EQ(port.stream(Stream::h264), h264.get());
  EXPECT_EQ(port.stream(Stream::mjpeg), mjpeg.get());
  EXPECT_EQ(port.stream(Stream::screenshot), shots.get());

  h264->start();
  mjpeg->start();
  ASSERT_TRUE(loop.runUntil([&] { return h264->isStreaming() && mjpeg->isStreaming(); }, 10s, 20ms));

  // Between the source reset and the sockets: H.264, then MJPEG, then the
  // screenshots, each stopped before it is let go.
  order.clear();
  QObject::connect(&state, &AppState::activeVideoSourceChanged, [&] { order.push_back("activeVideoSource"); });
  QObject::connect(&state, &AppState::inputWSConnectedChanged, [&] { order.push_back("inputWSConnected"); });
  state.setActiveVideoSource(VelmoraVideoSourceKind::mjpeg);
  state.setInputWSConnected(true);
  // The two setters above raise the same signals as the disconnect, so their entries are dropped
  // before the sequence under test.
  order.clear();
  state.disconnect();
  EXPECT_EQ(order,
            (std::vector<std::string>{"activeVideoSource", "held: mjpeg shots, shots streaming",
                                      "held: shots, shots streaming", "held:, shots stopped", "inputWSConnected"}));
  EXPECT_EQ(&ClassicStreams::of(state), &streams);
  EXPECT_EQ(port.stream(Stream::h264), nullptr);
  // The loop gets time to bring both socket streams down; the screenshot stream had to be stopped
  // already when its release was announced.
  ASSERT_TRUE(loop.runUntil([&] { return !h264->isStreaming() && !mjpeg->isStreaming(); }, 10s, 20ms));
}
