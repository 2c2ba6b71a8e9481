#include <gtest/gtest.h>

#include <QCoreApplication>

#include "App/AppState.h"
#include "App/Classic/ClassicStreams.h"
#include "App/ClassicBringUpStandIns.h"
#include "App/ConnectionMonitor.h"
#include "Device/DeviceManager.h"
#include "Display/H264StreamManager.h"
#include "Display/MJPEGStreamManager.h"
#include "Display/ScreenshotStreamManager.h"
#include "Platform/Queues/ManualQueue.h"
#include "Platform/Queues/NotificationCenter.h"
#include "Platform/Storage/UserDefaults.h"
#include "WDA/WDAClient.h"
#include "WDA/WDAInputSocket.h"
#include "support/LogCapture.h"
#include "support/ManualEventLoop.h"
#include "support/TestServices.h"
#include "support/TestSupport.h"

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

int closedPort() { return closedLoopbackPort(); }

struct Fixture : ManualEventLoop {
  TempDir dir;
  UserDefaults defaults{dir / "defaults.plist"};
  NotificationCenter center;
  AppState state{center};
  bool phoneListed = false;
  int attempts = 0;
  std::unique_ptr<DeviceManager> devices;
  std::shared_ptr<ConnectionMonitor> monitor;

  explicit Fixture(ClassicEndpoints endpoints = ClassicEndpoints::withLocalPorts(closedPort(), closedPort(), 9200,
                                                                                 closedPort())) {
    devices = std::make_unique<DeviceManager>(
        std::make_unique<AutoLaunchManager>(endpoints, tools(phoneListed, attempts), &main), &main);
    monitor = std::make_shared<ConnectionMonitor>(state, *devices, &main, &defaults);
  }
  // A test may end with a recovery still running, so the monitor is cancelled before the state it
  // works on is taken down.
  ~Fixture() {
    monitor->cancel();
    state.disconnect();
  }
  // Hides the base version to supply a step of 100 ms, fine enough to tell the 3.3 s spacing of
  // the recovery attempts.
  bool runUntil(const std::function<bool()>& done, Duration limit, Duration step = 100ms) {
    return ManualEventLoop::runUntil(done, limit, step);
  }
  // An MJPEG source that the monitor watches; its failure is reported by hand.
  std::shared_ptr<MJPEGStreamManager> watchedMJPEG() {
    auto stream = std::make_shared<MJPEGStreamManager>(QUrl("http://127.0.0.1:1"), &main);
    ClassicStreams::of(state).setMJPEG(stream);
    monitor->watchStream(*stream);
    return stream;
  }
};

ConnectionState usbState() { return ConnectionState::usb("localhost", 8100, std::nullopt); }

}  // namespace

TEST(ConnectionMonitor, AnMJPEGFailureOffUSBOrWithReconnectionOffStartsNoRecovery) {
  for (const auto& connection : {ConnectionState::wifi("127.0.0.2", 8100), ConnectionState::connecting(),
                                 ConnectionState::disconnected(), ConnectionState::failed("x")}) {
    SCOPED_TRACE(toString(connection));
    // A new fixture for each state keeps a message or flag from one case out of the next.
    Fixture f;
    LogCapture logs;
    f.state.setConnectionState(connection);
    auto stream = f.watchedMJPEG();
    stream->onStreamFailed(MJPEGStreamManager::StreamError{"lost"});
    f.settle();
    // The failure reached the monitor, which let it be.
    EXPECT_TRUE(logs.has({.category = "Network", .values = {"lost"}})) << logs.dump();
    EXPECT_FALSE(f.state.isReconnecting());
    EXPECT_FALSE(f.state.errorMessage());
    EXPECT_FALSE(f.monitor->isRecovering());
  }
  Fixture f;
  // On USB the setting decides: with reconnection off the user gets a message in place of a
  // recovery, while the connections above get neither.
  f.defaults.set("autoReconnect", PlistValue(false));
  f.state.setConnectionState(usbState());
  f.watchedMJPEG()->onStreamFailed(std::nullopt);
  f.settle();
  EXPECT_EQ(f.state.errorMessage(), "USB disconnected. Automatic reconnection is turned off in Settings.");
  EXPECT_FALSE(f.monitor->isRecovering());
}

TEST(ConnectionMonitor, TheH264FallbackPicksItsAddressFromTheConnection) {
  // The wifi row takes its host from the connection but port 9100, not 8100. The usb row carries a
  // host and port that must not appear in the result, so an address built from the connection
  // would fail the comparison.
  struct Case {
    ConnectionState connection;
    std::optional<std::string> mjpeg;  // "local" for the endpoints' local port
  } cases[] = {
      {ConnectionState::wifi("127.0.0.2", 8100), "http://127.0.0.2:9100"},
      {ConnectionState::usb("phone.example", 1234, "00008110-000A"), "local"},
      {ConnectionState::disconnected(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(toString(c.connection));
    Fixture f;
    f.state.setConnectionState(c.connection);
    // The client only has to exist for a screenshot stream to be made. Its port is closed, so no
    // picture arrives and the active source stays `none`.
    f.state.wdaClient = std::make_shared<WDAClient>(QUrl("http://127.0.0.1:" + QString::number(closedPort())), &f.main);
    auto h264 = std::make_shared<H264StreamManager>("127.0.0.1", static_cast<std::uint16_t>(closedPort()), &f.main);
    ClassicStreams::of(f.state).setH264(h264);
    f.monitor->watchH264Stream(*h264);
    h264->onStreamFailed(std::nullopt);
    f.settle();
    EXPECT_EQ(ClassicStreams::of(f.state).h264(), nullptr);
    if (c.mjpeg) {
      ASSERT_NE(ClassicStreams::of(f.state).mjpeg(), nullptr);
      std::string expected = *c.mjpeg == "local" ? f.devices->endpoints().mjpegURL() : *c.mjpeg;
      EXPECT_EQ(ClassicStreams::of(f.state).mjpeg()->url().toString().toStdString(), expected);
    } else {
      EXPECT_EQ(ClassicStreams::of(f.state).mjpeg(), nullptr);
    }
    ASSERT_NE(ClassicStreams::of(f.state).screenshots(), nullptr);
    EXPECT_EQ(f.state.activeVideoSource(), VelmoraVideoSourceKind::none);
    // A second failure keeps the screenshot stream that runs.
    auto screenshots = ClassicStreams::of(f.state).screenshots();
    // The test still owns `h264`, so the stream can be watched and fail once more after the holder
    // let it go.
    f.monitor->watchH264Stream(*h264);
    h264->onStreamFailed(std::nullopt);
    f.settle();
    EXPECT_EQ(ClassicStreams::of(f.state).screenshots(), screenshots);
  }
  // Without a client, no screenshots.
  Fixture f;
  auto h264 = std::make_shared<H264StreamManager>("127.0.0.1", static_cast<std::uint16_t>(closedPort()), &f.main);
  f.monitor->watchH264Stream(*h264);
  h264->onStreamFailed(std::nullopt);
  f.settle();
  EXPECT_EQ(ClassicStreams::of(f.state).screenshots(), nullptr);
}

TEST(ConnectionMonitor, ARecoveryThatNeverReachesThePhoneGivesUpAfterAMinute) {
  for (bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "timed out");
    Fixture f;
    LogCapture logs;
    f.state.setConnectionState(usbState());
    auto stream = f.watchedMJPEG();
    // Times are the loop's own seconds, sampled when the predicate below is polled, so each can be
    // late by one 100 ms step; hence the tolerance of 0.25 s.
    std::vector<double> attemptTimes;
    int seen = 0;
    stream->onStreamFailed(std::nullopt);
    f.settle();
    EXPECT_TRUE(f.state.isReconnecting());
    EXPECT_EQ(f.state.reconnectBanner(), "USB disconnected — waiting for the cable…");
    // A second report during the recovery starts nothing.
    f.watchedMJPEG()->onStreamFailed(std::nullopt);
    bool ended = f.runUntil(
        [&] {
          if (f.attempts > seen) {
            seen = f.attempts;
            attemptTimes.push_back(f.elapsed());
          }
          // Runs on each poll from 10 s on until the flag drops, so `cancel` may be called more
          // than once.
          if (cancelled && f.elapsed() >= 10) f.monitor->cancel();
          return !f.state.isReconnecting();
        },
        80s);
    ASSERT_TRUE(ended);
    EXPECT_FALSE(f.state.reconnectBanner());
    auto lines = logs.messages();
    // The end state would look the same after two recoveries, so the count of start messages is
    // what shows that the second report was ignored.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "USB stream ended; starting secure USB recovery"), 1);
    if (cancelled) {
      EXPECT_FALSE(f.state.errorMessage());
      EXPECT_LT(f.elapsed(), 11);
      continue;
    }
    EXPECT_EQ(f.state.errorMessage(),
              "USB could not reconnect within one minute. Reconnect the cable and choose Connect iPhone.");
    // One attempt every 3.3 s (its 0.3 s port clean-up, then the 3 s pause); the last begins before 60 s.
    ASSERT_GE(attemptTimes.size(), 2u);
    EXPECT_NEAR(attemptTimes[1] - attemptTimes[0], 3.3, 0.25);
    // If the first attempt starts near zero, eighteen gaps of 3.3 s put the last at about 59.4 s.
    // The lower bound catches a recovery that gives up too early.
    EXPECT_LT(attemptTimes.back(), 60.5);
    EXPECT_GT(attemptTimes.back(), 56);
    EXPECT_FALSE(f.monitor->isRecovering());
  }
}

TEST(ConnectionMonitor, ARecoveryRebuildsTheClientInputAndPicture) {
  TempDir dir;
  auto jpeg = dir / "frame.jpg";
  auto made = runCommand(
      {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=red:size=32x16", "-frames:v", "1", jpeg.string()});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  for (bool mjpegWorks : {true, false}) {
    SCOPED_TRACE(mjpegWorks ? "MJPEG gives a frame" : "no MJPEG server");
    Peer server({python(), sourcePath("tests/peers/wda_server.py")});
    std::unique_ptr<Peer> mjpeg;
    if (mjpegWorks)
      mjpeg = std::make_unique<Peer>(std::vector<std::string>{python(), sourcePath("tests/peers/mjpeg_server.py"),
                                                              "part:" + jpeg.string(), "hold"});
    // The peers are started first because their ports are known only once printed. Declared before
    // the fixture, they also outlive it, so its connections close while the peers still run.
    Fixture f(
        ClassicEndpoints::withLocalPorts(server.port, mjpegWorks ? mjpeg->port : closedPort(), 9200, closedPort()));
    f.phoneListed = true;
    f.state.setConnectionState(usbState());
    f.watchedMJPEG()->onStreamFailed(std::nullopt);
    ASSERT_TRUE(f.runUntil([&] { return f.state.reconnectBanner() == "USB reconnected"; }, 20s));
    EXPECT_FALSE(f.state.isReconnecting());
    EXPECT_FALSE(f.state.errorMessage());
    ASSERT_NE(f.state.wdaClient, nullptr);
    EXPECT_EQ(f.state.wdaClient->sessionID(), "S1");
    // The state is the same as before the failure, still without a device ID, though the detector
    // reported one.
    EXPECT_EQ(f.state.connectionState(), usbState());
    ASSERT_NE(f.state.inputSocket(), nullptr);
    EXPECT_EQ(f.state.inputSocket()->port(), f.devices->endpoints().inputPort);
    if (mjpegWorks) {
      ASSERT_NE(ClassicStreams::of(f.state).mjpeg(), nullptr);
      EXPECT_EQ(ClassicStreams::of(f.state).screenshots(), nullptr);
      EXPECT_EQ(f.state.activeVideoSource(), VelmoraVideoSourceKind::mjpeg);
    } else {
      EXPECT_EQ(ClassicStreams::of(f.state).mjpeg(), nullptr);
      EXPECT_NE(ClassicStreams::of(f.state).screenshots(), nullptr);
      EXPECT_EQ(f.state.activeVideoSource(), VelmoraVideoSourceKind::screenshot);
    }
    // The banner goes 3 s later unless another replaced it.
    if (mjpegWorks) {
      // 2.9 s and then 0.1 s bracket the 3 s limit: the banner must outlast the first step and not
      // the second.
      f.time->advance(2900ms);
      f.settle();
      EXPECT_EQ(f.state.reconnectBanner(), "USB reconnected");
      // The peer sent one picture and holds, so by now the stream may also
      // have stalled and a new recovery put up its own banner.
      f.time->advance(100ms);
      f.settle();
      EXPECT_NE(f.state.reconnectBanner(), "USB reconnected");
    } else {
      f.state.setReconnectBanner("Something else");
      f.time->advance(3s);
      f.settle();
      EXPECT_EQ(f.state.reconnectBanner(), "Something else");
    }
  }
}
