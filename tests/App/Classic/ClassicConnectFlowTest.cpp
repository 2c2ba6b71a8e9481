/*
 * Runs the classic connect flow and its source policy over a real AppState, with Python peer
 * processes playing the phone's servers and closed loopback ports for services that are absent. A
 * connect passes a USB state to handleConnect, which brings up the WDA client and input socket,
 * unlocks the phone if allowed, starts screenshots and then tries to move up to MJPEG. Results
 * land in AppState and its ClassicStreams, and the tests read them once activeRuns() is back to
 * zero. The later tests call ClassicSourcePolicy directly and check which source takes over when
 * the USB capture goes live, fails or disappears.
 */
#include <gtest/gtest.h>

#include "App/AppState.h"
#include "App/Classic/ClassicConnectFlow.h"
#include "App/Classic/ClassicSourcePolicy.h"
#include "App/Classic/ClassicStreams.h"
#include "App/ClassicBringUpStandIns.h"
#include "App/RunningSources.h"
#include "Device/CustomerFacingConnectionError.h"
#include "Device/DeviceManager.h"
#include "Device/IOSScreenCaptureDeviceMonitor.h"
#include "Display/H264StreamManager.h"
#include "Display/IOSScreenCaptureManager.h"
#include "Display/MJPEGStreamManager.h"
#include "Display/ScreenshotStreamManager.h"
#include "Platform/Queues/NotificationCenter.h"
#include "WDA/WDAClient.h"
#include "WDA/WDAInputSocket.h"
#include "support/FakeCaptureDeviceDiscovery.h"
#include "support/LogCapture.h"
#include "support/ManualEventLoop.h"
#include "support/TestServices.h"
#include "support/TestSupport.h"

#include <QTcpServer>
#include <nlohmann/json.hpp>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

// Holds everything a connect needs. The event loop is a base class, so it is built before the
// members that take a pointer to its main queue and destroyed after them. The flow is declared
// last because it refers to the state, devices and sources, and so it goes first.
struct Fixture : ManualEventLoop {
  NotificationCenter center;
  AppState state{center};
  // A test clears this after the constructor has already passed it to tools(), so what counts is
  // its value when the bring-up looks for the phone.
  bool phoneListed = true;
  bool autoUnlock = false;
  // An empty value means that no passcode is stored. The digits must match the key list expected
  // in the unlock test.
  std::optional<std::string> passcode = "123456";
  int attempts = 0;
  std::unique_ptr<DeviceManager> devices;
  IOSScreenCaptureDeviceMonitor captureMonitor{std::make_shared<FakeCaptureDeviceDiscovery>(center), center};
  std::shared_ptr<IOSScreenCaptureManager> capture = std::make_shared<IOSScreenCaptureManager>(&main, center);
  ClassicSourcePolicy sources{state, captureMonitor, capture};
  std::unique_ptr<ClassicConnectFlow> flow;

  // Builds the device manager on the given endpoints and the stubbed tools, then the flow with
  // fixed picture settings and unlock callbacks that read this fixture's fields.
  explicit Fixture(ClassicEndpoints endpoints) {
    devices = std::make_unique<DeviceManager>(
        std::make_unique<AutoLaunchManager>(endpoints, tools(phoneListed, attempts), &main), &main);
    // The settings are functions that the flow calls when it needs a value. Those capturing this
    // let a test change autoUnlock or passcode after construction and still be heard.
    ClassicConnectFlow::Settings settings;
    settings.mjpegQuality = [] { return 70; };
    settings.mjpegScalingFactor = [] { return 50; };
    settings.h264ResolutionScale = [] { return 100; };
    settings.autoUnlock.autoUnlockEnabled = [this] { return autoUnlock; };
    // Answers at once, within the call, so reading the passcode adds no wait of its own.
    settings.autoUnlock.readPasscode = [this](auto done) { done(passcode); };
    // Accepts every port, since the tests use whichever ports their peers were given.
    settings.autoUnlock.isOwnTunnelPort = [](std::uint16_t) { return true; };
    settings.autoUnlock.time = time;
    flow = std::make_unique<ClassicConnectFlow>(state, *devices, sources, settings, &main);
  }
  // The body runs before any member is destroyed, so this disconnect still sends signals to
  // connected slots. Locals that such slots capture must therefore be declared before the fixture.
  ~Fixture() { state.disconnect(); }
  // Hides the base version to fix the step at 50 ms and default the limit to 20 s. With a
  // condition that is never true it simply lets the given time pass, which some tests use to catch
  // late effects.
  bool runUntil(const std::function<bool()>& done, Duration limit = 20s) {
    return ManualEventLoop::runUntil(done, limit, 50ms);
  }
  void connect() { flow->handleConnect(ConnectionState::usb("localhost", 8100, std::nullopt)); }
};

// Equal to the state that connect() passes in, so a successful run must end with exactly this
// value.
ConnectionState usbState() { return ConnectionState::usb("localhost", 8100, std::nullopt); }

// Has ffmpeg write a single red 32x16 JPEG for the MJPEG peer to serve. The check is an EXPECT
// because ASSERT cannot be used in a function that returns a value, so after a failure the test
// goes on with a path to a missing file.
std::filesystem::path redFrame(const TempDir& dir) {
  auto jpeg = dir / "frame.jpg";
  auto made = runCommand(
      {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=red:size=32x16", "-frames:v", "1", jpeg.string()});
  EXPECT_EQ(made.exitCode, 0) << made.err;
  return jpeg;
}

}  // namespace

// Passes each kind of state other than USB to the flow. None may create a client, a socket or a
// stream.
TEST(ClassicConnectFlow, OnlyUSBBringsAnythingUp) {
  for (const auto& entry : {ConnectionState::wifi("192.168.1.4", 8100), ConnectionState::disconnected(),
                            ConnectionState::connecting(), ConnectionState::failed("x")}) {
    SCOPED_TRACE(toString(entry));
    Fixture f(ClassicEndpoints::withLocalPorts(closedLoopbackPort(), closedLoopbackPort(), 9200, closedLoopbackPort()));
    f.flow->handleConnect(entry);
    // The count of active runs falling to zero is the sign, here and in the other flow tests, that
    // handleConnect has done all its work.
    ASSERT_TRUE(f.runUntil([&] { return f.flow->activeRuns() == 0; }));
    const bool wifi = std::holds_alternative<ConnectionState::Wifi>(entry.value);
    // Only Wi-Fi is refused with a message. The other three are ignored without a word.
    EXPECT_EQ(f.state.errorMessage(),
              wifi ? std::optional<std::string>(ClassicConnectFlow::wifiRejectedMessage) : std::nullopt);
    // The state passed in is not copied into AppState: even after failed("x") it still reads
    // disconnected.
    EXPECT_EQ(f.state.connectionState(), ConnectionState::disconnected());
    EXPECT_EQ(f.state.wdaClient, nullptr);
    EXPECT_EQ(f.state.inputSocket(), nullptr);
    EXPECT_EQ(ClassicStreams::of(f.state).screenshots(), nullptr);
  }
}

TEST(ClassicConnectFlowPeer, ABringUpFailureShowsTheCustomerSentence) {
  Fixture f(ClassicEndpoints::withLocalPorts(closedLoopbackPort(), closedLoopbackPort(), 9200, closedLoopbackPort()));
  // With no phone listed the bring-up cannot succeed, so the run has to take its failure path.
  f.phoneListed = false;
  LogCapture logs;
  f.connect();
  ASSERT_TRUE(f.runUntil([&] { return f.flow->activeRuns() == 0; }, 60s));
  // Built with the same mapping the flow uses, so the test follows a change of wording. The
  // sentence must appear both as the error message and inside the failed state.
  const auto sentence = CustomerFacingConnectionError::message("No iOS device connected via USB.");
  EXPECT_TRUE(logs.contains("handleConnect FAILED: "));
  EXPECT_EQ(f.state.errorMessage(), sentence);
  EXPECT_EQ(f.state.connectionState(), ConnectionState::failed(sentence));
  EXPECT_EQ(f.state.wdaClient, nullptr);
  EXPECT_EQ(ClassicStreams::of(f.state).screenshots(), nullptr);
  EXPECT_EQ(ClassicStreams::of(f.state).mjpeg(), nullptr);
}

// The flow shows screenshots first and replaces them only when MJPEG proves itself. The second
// pass has no MJPEG server and must stay on screenshots.
TEST(ClassicConnectFlowPeer, ScreenshotsFirstThenMJPEGOnceItDelivers) {
  TempDir dir;
  const auto jpeg = redFrame(dir);
  for (bool mjpegWorks : {true, false}) {
    SCOPED_TRACE(mjpegWorks ? "MJPEG gives a frame" : "no MJPEG server");
    Peer server({python(), sourcePath("tests/peers/wda_server.py")});
    std::unique_ptr<Peer> mjpeg;
    if (mjpegWorks)
      mjpeg = std::make_unique<Peer>(std::vector<std::string>{python(), sourcePath("tests/peers/mjpeg_server.py"),
                                                              "part:" + jpeg.string(), "hold"});
    // Declared before the fixture: its teardown still announces source changes.
    std::vector<std::pair<VelmoraVideoSourceKind, double>> sources;
    Fixture f(ClassicEndpoints::withLocalPorts(server.port, mjpegWorks ? mjpeg->port : closedLoopbackPort(), 9200,
                                               closedLoopbackPort()));
    // Stores the time on the loop's clock with each change, so that the gap between the two
    // sources can be measured below.
    QObject::connect(&f.state, &AppState::activeVideoSourceChanged,
                     [&] { sources.emplace_back(f.state.activeVideoSource(), f.elapsed()); });
    f.connect();
    ASSERT_TRUE(f.runUntil([&] { return f.flow->activeRuns() == 0; }));
    EXPECT_EQ(f.state.connectionState(), usbState());
    // An ASSERT, because the next line dereferences the client. The socket and screenshot checks
    // below end the test early for the same reason.
    ASSERT_NE(f.state.wdaClient, nullptr);
    EXPECT_EQ(f.state.wdaClient->sessionID(), "S1");
    ASSERT_NE(f.state.inputSocket(), nullptr);
    EXPECT_EQ(f.state.inputSocket()->port(), f.devices->endpoints().inputPort);
    ASSERT_NE(ClassicStreams::of(f.state).screenshots(), nullptr);
    ASSERT_GE(sources.size(), 1u);
    // Screenshots come first in both passes, even when MJPEG is ready from the start.
    EXPECT_EQ(sources[0].first, VelmoraVideoSourceKind::screenshot);
    if (mjpegWorks) {
      ASSERT_EQ(sources.size(), 2u);
      EXPECT_EQ(sources[1].first, VelmoraVideoSourceKind::mjpeg);
      // The move to MJPEG comes about 2.5 s after the screenshots start. The tolerance of 0.2 s
      // leaves room for four of the loop's 50 ms steps.
      EXPECT_NEAR(sources[1].second - sources[0].second, 2.5, 0.2);
      EXPECT_NE(ClassicStreams::of(f.state).mjpeg(), nullptr);
      // The screenshot manager is stopped but kept. Its mere existence lets the source policy fall
      // back to it later.
      EXPECT_FALSE(ClassicStreams::of(f.state).screenshots()->isStreaming());
    } else {
      EXPECT_EQ(sources.size(), 1u);
      // A failed upgrade leaves no idle MJPEG manager behind.
      EXPECT_EQ(ClassicStreams::of(f.state).mjpeg(), nullptr);
    }
  }
}

// Disconnects while a run is still waiting. The run must end by itself and must not write its
// client, streams or source back into the reset state.
TEST(ClassicConnectFlowPeer, ADisconnectMidwayLeavesNothingBehind) {
  TempDir dir;
  const auto jpeg = redFrame(dir);
  // During the upgrade's frame check, and during the unlock's waits.
  for (bool duringUnlock : {false, true}) {
    SCOPED_TRACE(duringUnlock ? "during the unlock" : "during the upgrade");
    Peer server({python(), sourcePath("tests/peers/wda_server.py"), "--locked", "true"});
    Peer mjpeg({python(), sourcePath("tests/peers/mjpeg_server.py"), "part:" + jpeg.string(), "hold"});
    Fixture f(ClassicEndpoints::withLocalPorts(server.port, mjpeg.port, 9200, closedLoopbackPort()));
    // Both passes use the same locked phone and the same MJPEG server. This flag alone decides
    // where the run is when it is cut off.
    f.autoUnlock = duringUnlock;
    LogCapture logs;
    f.connect();
    if (duringUnlock) {
      // This log line marks that the unlock is under way, with its first home press done and its
      // later waits still to come.
      ASSERT_TRUE(f.runUntil([&] { return logs.contains("[AutoUnlock] home pressed (1st)"); }));
    } else {
      // The screenshot stream appears before the upgrade is decided, so at this moment the run
      // still has the MJPEG check ahead of it.
      ASSERT_TRUE(f.runUntil([&] { return ClassicStreams::of(f.state).screenshots() != nullptr; }));
    }
    f.state.disconnect();
    ASSERT_TRUE(f.runUntil([&] { return f.flow->activeRuns() == 0; }));
    // Lets three more seconds pass, longer than the 2.5 s the upgrade takes, so that a late step
    // which missed the disconnect would show in the checks below.
    f.runUntil([] { return false; }, 3s);
    EXPECT_EQ(f.state.connectionState(), ConnectionState::disconnected());
    EXPECT_EQ(ClassicStreams::of(f.state).screenshots(), nullptr);
    EXPECT_EQ(ClassicStreams::of(f.state).mjpeg(), nullptr);
    EXPECT_EQ(f.state.wdaClient, nullptr);
    EXPECT_EQ(f.state.activeVideoSource(), VelmoraVideoSourceKind::none);
  }
}

TEST(ClassicConnectFlowPeer, TheScreenIsMeasuredOrTakenAsTheDefault) {
  // A measured size is taken as it is. If the query fails, the flow writes 390x844, the same size
  // a fresh AppState has.
  struct Case {
    const char* answer;
    QSizeF size;
  } cases[] = {{"430x932", {430, 932}}, {"fail", {390, 844}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    Peer server({python(), sourcePath("tests/peers/wda_server.py"), "--window-size", c.answer});
    Fixture f(ClassicEndpoints::withLocalPorts(server.port, closedLoopbackPort(), 9200, closedLoopbackPort()));
    // Anything but the default, so that the fallback's write shows.
    f.state.setPhoneScreenSize({1, 1});
    LogCapture logs;
    f.connect();
    ASSERT_TRUE(f.runUntil([&] { return f.flow->activeRuns() == 0; }));
    EXPECT_EQ(f.state.phoneScreenSize(), c.size);
    // The warning belongs to the fallback only, so a successful measurement must not log it.
    EXPECT_EQ(logs.contains("windowSize unavailable ("), std::string(c.answer) == "fail");
    // The flow goes on either way.
    EXPECT_EQ(f.state.connectionState(), usbState());
    EXPECT_NE(f.state.inputSocket(), nullptr);
    EXPECT_NE(ClassicStreams::of(f.state).screenshots(), nullptr);
    EXPECT_EQ(f.state.activeVideoSource(), VelmoraVideoSourceKind::screenshot);
  }
}

// The unlock runs only when it is both enabled and has a passcode. Each case checks the decision
// in the log, then its effect on the requests the phone received and on their order.
TEST(ClassicConnectFlowPeer, TheUnlockGateAndThePicturesAfterIt) {
  struct Case {
    bool enabled;
    bool passcode;
    // Ends just before the socket's value, so the line matches whether or not the socket was
    // already connected.
    const char* gateLine;
    bool unlocks;
  } cases[] = {
      {false, true, "[AutoUnlock] connect: enabled=false hasPasscode=true socketConnected=", false},
      {true, false, "[AutoUnlock] connect: enabled=true hasPasscode=false socketConnected=", false},
      {true, true, "[AutoUnlock] connect: enabled=true hasPasscode=true socketConnected=", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gateLine);
    Peer server({python(), sourcePath("tests/peers/wda_server.py"), "--locked", "true,false", "--input"});
    // With --input the peer prints its input port as its first line. It must be read before the
    // fixture is built, as the endpoints need it, and it would otherwise end up among the requests
    // collected later.
    const int inputPort = std::stoi(server.process->readLine().value_or("0"));
    Fixture f(ClassicEndpoints::withLocalPorts(server.port, closedLoopbackPort(), 9200, inputPort));
    f.autoUnlock = c.enabled;
    if (!c.passcode) f.passcode.reset();
    LogCapture logs;
    // Stays empty until a screenshot stream exists, which keeps "no stream came" apart from "the
    // stream came before the unlock".
    std::optional<bool> unlockedBeforePictures;
    // Takes its reading at the first change that shows a screenshot stream. Later changes are
    // ignored, since by then the success line could have been logged after the stream began.
    QObject::connect(&ClassicStreams::of(f.state), &ClassicStreams::changed, [&] {
      if (ClassicStreams::of(f.state).screenshots() && !unlockedBeforePictures)
        unlockedBeforePictures = logs.contains("[AutoUnlock] SUCCESS — device unlocked");
    });
    f.connect();
    ASSERT_TRUE(f.runUntil([&] { return f.flow->activeRuns() == 0; }, 60s));
    EXPECT_TRUE(logs.contains(c.gateLine));
    EXPECT_EQ(logs.contains("[AutoUnlock] connect: invoking performAutoUnlock"), c.unlocks);
    // Must hold before the value is dereferenced on the next line.
    ASSERT_TRUE(unlockedBeforePictures.has_value());
    EXPECT_EQ(*unlockedBeforePictures, c.unlocks) << "the screenshot stream starts after the unlock";
    // Only an unlock asks for the lock state and types over the socket; the
    // phone sees its first screenshot request after the unlock's last step.
    std::vector<std::string> requests;
    while (auto line = server.process->readLine(std::chrono::milliseconds(300))) requests.push_back(*line);
    // Gives the first request containing the text, or the end if there is none.
    auto first = [&](const char* text) {
      return std::find_if(requests.begin(), requests.end(),
                          [&](const auto& r) { return r.find(text) != std::string::npos; });
    };
    // Searches from the back, because the unlock asks for the lock state more than once and the
    // last query is the one that must come before the pictures.
    const auto lastLockQuery = std::find_if(requests.rbegin(), requests.rend(),
                                            [](const auto& r) { return r.find("/wda/locked") != std::string::npos; });
    const bool askedLock = lastLockQuery != requests.rend();
    // Compared as raw text, so the spacing must match the JSON the peer prints. Each digit is a
    // key of its own.
    const bool typed = first(R"("type": "keys", "value": ["1", "2", "3", "4", "5", "6"])") != requests.end();
    EXPECT_EQ(askedLock, c.unlocks);
    if (askedLock) {
      // The base of a reverse iterator lies one past its element, hence the prev: for a last lock
      // query at index 3, base gives 4 and prev gives 3. That index must be lower than the one of
      // the first screenshot request.
      EXPECT_LT(std::prev(lastLockQuery.base()) - requests.begin(), first("/screenshot") - requests.begin());
    }
    EXPECT_EQ(typed, c.unlocks);
  }
}

// Calls applyMJPEGSettings without a client, with a client over USB and over Wi-Fi, and after the
// server has gone. The client is set up by hand, as handleConnect is not run here.
TEST(ClassicConnectFlowPeer, MJPEGSettingsFollowThePreferencesAndTheConnection) {
  Peer server({python(), sourcePath("tests/peers/wda_server.py")});
  Fixture f(ClassicEndpoints::withLocalPorts(server.port, closedLoopbackPort(), 9200, closedLoopbackPort()));
  // Reads the peer's request lines until none arrives for 300 ms and keeps the bodies sent to the
  // settings path. The lines are used up by this, so a second call returns only what came in
  // between.
  auto settingsRequests = [&] {
    std::vector<nlohmann::json> found;
    while (auto line = server.process->readLine(std::chrono::milliseconds(300))) {
      auto record = nlohmann::json::parse(*line);
      if (record["path"].get<std::string>().ends_with("/appium/settings")) found.push_back(record["body"]);
    }
    return found;
  };
  LogCapture logs;
  // No client: nothing is sent and nothing logged.
  f.flow->applyMJPEGSettings(60, 90);
  // Gives a delayed send one second to show itself in the log.
  f.runUntil([] { return false; }, 1s);
  EXPECT_FALSE(logs.contains("MJPEG settings applied"));

  // Quality and scale go out as given, while the frame rate depends on the connection: 60 over
  // USB, 30 over Wi-Fi.
  struct Case {
    ConnectionState connection;
    int quality, scale, framerate;
  } cases[] = {{usbState(), 65, 75, 60}, {ConnectionState::wifi("127.0.0.1", 8100), 40, 50, 30}};
  auto client = std::make_shared<WDAClient>(QUrl("http://127.0.0.1:" + QString::number(server.port)), &f.main);
  bool created = false;
  client->createSession([&](auto) { created = true; });
  ASSERT_TRUE(f.runUntil([&] { return created; }));
  // The result is dropped on purpose: this clears away requests made while the session was
  // created, so the count of one below covers a single call.
  settingsRequests();
  // From here on applyMJPEGSettings has a client to send through.
  f.state.wdaClient = client;
  for (const auto& c : cases) {
    SCOPED_TRACE(toString(c.connection));
    f.state.setConnectionState(c.connection);
    // Without this, a line from an earlier pass could satisfy the wait.
    logs.clear();
    f.flow->applyMJPEGSettings(c.quality, c.scale);
    const std::string line =
        "MJPEG settings applied: quality=" + std::to_string(c.quality) + " scale=" + std::to_string(c.scale);
    ASSERT_TRUE(f.runUntil([&] { return logs.contains(line); }));
    const auto sent = settingsRequests();
    ASSERT_EQ(sent.size(), 1u);
    const auto& s = sent[0]["settings"];
    EXPECT_EQ(s["mjpegServerFramerate"], c.framerate);
    EXPECT_EQ(s["mjpegServerScreenshotQuality"], c.quality);
    EXPECT_EQ(s["mjpegScalingFactor"], c.scale);
  }
  // Refused by the server: still logged, nothing else happens.
  server.process.reset();
  logs.clear();
  f.flow->applyMJPEGSettings(10, 20);
  // The line therefore shows that the attempt is over, not that the phone accepted the values.
  EXPECT_TRUE(f.runUntil([&] { return logs.contains("MJPEG settings applied: quality=10 scale=20"); }));
}

// The window's source policy over its own state and a capture without devices.
struct PolicyFixture {
  // A member and not a base, unlike in Fixture, because the tests unpack this struct with a
  // structured binding, which needs all data members in one class. Adding a member means extending
  // each of those bindings. It comes first since the capture uses its main queue.
  ManualEventLoop loop;
  NotificationCenter center;
  AppState state{center};
  IOSScreenCaptureDeviceMonitor monitor{std::make_shared<FakeCaptureDeviceDiscovery>(center), center};
  std::shared_ptr<IOSScreenCaptureManager> capture = std::make_shared<IOSScreenCaptureManager>(&loop.main, center);
  ClassicSourcePolicy sources{state, monitor, capture};
};

// The blocks run in order on one state, and each starts from what the one before it left, so they
// cannot be moved freely.
TEST(ClassicSourcePolicy, CaptureHealthAndFailureFallback) {
  PolicyFixture f;
  auto& [loop, center, state, monitor, capture, sources] = f;

  // Only live takes the picture over; the other states change nothing.
  state.setActiveVideoSource(VelmoraVideoSourceKind::mjpeg);
  for (const auto& h : {IOSScreenCaptureHealth::stale(4), IOSScreenCaptureHealth::interrupted("x"),
                        IOSScreenCaptureHealth::disconnected("x"), IOSScreenCaptureHealth::failed("x")}) {
    sources.handleHealthChanged(IOSScreenCaptureHealth::idle(), h);
    EXPECT_EQ(state.activeVideoSource(), VelmoraVideoSourceKind::mjpeg) << h.diagnosticDescription();
  }
  // Going live does three things: it switches the active kind, publishes running sources that hold
  // the capture, and makes the capture the active source.
  sources.handleHealthChanged(IOSScreenCaptureHealth::starting("Cam"), IOSScreenCaptureHealth::live());
  EXPECT_EQ(state.activeVideoSource(), VelmoraVideoSourceKind::iosScreenCaptureUSB);
  ASSERT_TRUE(state.runningSources());
  EXPECT_EQ(state.runningSources()->captureDetails(), capture.get());
  EXPECT_EQ(state.activeSource(), capture.get());

  // No other source: none; a screenshot source that exists: screenshot.
  sources.handleFailure("cable pulled");
  EXPECT_EQ(state.activeVideoSource(), VelmoraVideoSourceKind::none);
  EXPECT_EQ(state.lastVideoFallbackReason(), "cable pulled");
  // A failed capture is also released, so nothing keeps showing its last picture as a running
  // source.
  EXPECT_EQ(state.runningSources(), nullptr);
  EXPECT_EQ(state.activeSource(), nullptr);
  state.setActiveVideoSource(VelmoraVideoSourceKind::iosScreenCaptureUSB);
  // This manager is never started, and nothing needs to answer at its address: that it exists is
  // enough for the fallback.
  ClassicStreams::of(state).setScreenshots(
      std::make_shared<ScreenshotStreamManager>(QUrl("http://127.0.0.1:1"), &loop.main));
  sources.handleFailure("again");
  EXPECT_EQ(state.activeVideoSource(), VelmoraVideoSourceKind::screenshot);

  // A failure while another source is active records the reason only.
  state.setActiveVideoSource(VelmoraVideoSourceKind::mjpeg);
  sources.handleFailure("late");
  // The screenshot source from above still exists, but a working MJPEG picture is not given up for
  // it.
  EXPECT_EQ(state.activeVideoSource(), VelmoraVideoSourceKind::mjpeg);
  EXPECT_EQ(state.lastVideoFallbackReason(), "late");

  // Disappearing keeps another source, drops the capture's.
  sources.disappear();
  EXPECT_EQ(state.activeVideoSource(), VelmoraVideoSourceKind::mjpeg);
  state.setActiveVideoSource(VelmoraVideoSourceKind::iosScreenCaptureUSB);
  sources.disappear();
  // Unlike a failure, disappearing looks for no replacement: the screenshot source is still there
  // and the result is none all the same.
  EXPECT_EQ(state.activeVideoSource(), VelmoraVideoSourceKind::none);

  // No capture device, or not USB: no start.
  LogCapture logs;
  EXPECT_FALSE(sources.startNativeCaptureForUSBIfAvailable(ConnectionState::wifi("10.0.0.2", 8100), "t"));
  EXPECT_TRUE(logs.contains("reason=connection-not-usb"));
  logs.clear();
  // A USB connection passes the first check and is then turned down for lack of a capture device.
  // The wording of that reason is left open.
  EXPECT_FALSE(sources.startNativeCaptureForUSBIfAvailable(usbState(), "t"));
  EXPECT_TRUE(
      logs.has({.tag = "ClassicSourcePolicy", .fields = {{"trigger", "t"}}, .keys = {"reason"}, .values = {"skipped"}}))
      << logs.dump();
}

// An H.264 manager that was never started is present next to an MJPEG one that already has a
// frame. Its presence alone must not win.
TEST(ClassicSourcePolicyPeer, AnH264SourceWithoutPictureLosesToMJPEGWithOne) {
  TempDir dir;
  const auto jpeg = redFrame(dir);
  ManualEventLoop loop;
  NotificationCenter center;
  AppState state{center};
  Peer server({python(), sourcePath("tests/peers/mjpeg_server.py"), "part:" + jpeg.string(), "hold"});
  auto mjpeg =
      std::make_shared<MJPEGStreamManager>(QUrl("http://127.0.0.1:" + QString::number(server.port)), &loop.main);
  mjpeg->start();
  // Waits for a decoded frame, not just a connection, so that the MJPEG source really has a
  // picture when the choice is made.
  ASSERT_TRUE(loop.runUntil([&] { return !mjpeg->currentFrame().isNull(); }, 10s, 20ms));
  ClassicStreams::of(state).setH264(std::make_shared<H264StreamManager>("127.0.0.1", 1, &loop.main));
  ClassicStreams::of(state).setMJPEG(mjpeg);
  EXPECT_EQ(ClassicSourcePolicy::fallbackSource(state), VelmoraVideoSourceKind::mjpeg);
  mjpeg->stop();
  state.disconnect();
}

TEST(ClassicSourcePolicyPeer, TheSourceThatReplacesAFailedCapture) {
  // The H.264 source counts once it is connected, the MJPEG one while it
  // streams (even before a frame), the screenshot one whenever it exists.
  enum class Has { none, idle, streaming };
  // The rows go down the order of preference: H.264, MJPEG, screenshots, none. An idle stream
  // counts the same as a missing one, so idle H.264 with streaming MJPEG gives MJPEG.
  struct Case {
    Has h264, mjpeg;
    bool screenshot;
    VelmoraVideoSourceKind expected;
  } cases[] = {
      {Has::streaming, Has::streaming, true, VelmoraVideoSourceKind::h264},
      {Has::idle, Has::streaming, true, VelmoraVideoSourceKind::mjpeg},
      {Has::none, Has::streaming, false, VelmoraVideoSourceKind::mjpeg},
      {Has::idle, Has::idle, true, VelmoraVideoSourceKind::screenshot},
      {Has::none, Has::none, true, VelmoraVideoSourceKind::screenshot},
      {Has::idle, Has::idle, false, VelmoraVideoSourceKind::none},
      {Has::none, Has::none, false, VelmoraVideoSourceKind::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.h264) << int(c.mjpeg) << c.screenshot);
    PolicyFixture f;
    auto& [loop, center, state, monitor, capture, sources] = f;
    QTcpServer h264Sender;
    // Port 0 lets the system pick a free one. The test only listens and sends no video, which is
    // enough because the H.264 source counts from its connection.
    ASSERT_TRUE(h264Sender.listen(QHostAddress::LocalHost, 0));
    // Declared outside the branch so that the peer process lives until the end of the pass.
    std::unique_ptr<Peer> mjpegServer;
    if (c.h264 != Has::none) {
      // Creating the manager without starting it is what makes the idle case.
      ClassicStreams::of(state).setH264(
          std::make_shared<H264StreamManager>("127.0.0.1", h264Sender.serverPort(), &loop.main));
      if (c.h264 == Has::streaming) {
        ClassicStreams::of(state).h264()->start();
        ASSERT_TRUE(loop.runUntil([&] { return ClassicStreams::of(state).h264()->isStreaming(); }, 10s, 20ms));
      }
    }
    if (c.mjpeg != Has::none) {
      // No image is given to this peer, so the stream stays open without a frame.
      mjpegServer =
          std::make_unique<Peer>(std::vector<std::string>{python(), sourcePath("tests/peers/mjpeg_server.py"), "hold"});
      ClassicStreams::of(state).setMJPEG(std::make_shared<MJPEGStreamManager>(
          QUrl("http://127.0.0.1:" + QString::number(mjpegServer->port)), &loop.main));
      if (c.mjpeg == Has::streaming) {
        ClassicStreams::of(state).mjpeg()->start();
        ASSERT_TRUE(loop.runUntil([&] { return ClassicStreams::of(state).mjpeg()->isStreaming(); }, 10s, 20ms));
      }
    }
    if (c.screenshot)
      ClassicStreams::of(state).setScreenshots(
          std::make_shared<ScreenshotStreamManager>(QUrl("http://127.0.0.1:1"), &loop.main));
    // Sets by hand the three things a live capture leaves in the state, so that the failure below
    // has something to replace and release.
    state.setActiveVideoSource(VelmoraVideoSourceKind::iosScreenCaptureUSB);
    state.setRunningSources(std::make_shared<RunningSources>(nullptr, capture));
    state.setActiveSource(capture);
    sources.handleFailure("cable pulled");
    EXPECT_EQ(state.activeVideoSource(), c.expected);
    EXPECT_EQ(state.runningSources(), nullptr);
    EXPECT_EQ(state.activeSource(), nullptr);
    EXPECT_EQ(state.lastVideoFallbackReason(), "cable pulled");
    // PolicyFixture has no destructor that disconnects, so each pass shuts its streams down here,
    // while the loop and the servers still exist.
    state.disconnect();
  }
}
