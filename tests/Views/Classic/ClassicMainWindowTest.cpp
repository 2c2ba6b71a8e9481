// The classic main window, its USB connection screen and its toolbar,
// without a desktop: which screen and which controls show in each state,
// the failure block's fix rules and the stream dot's colour.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QStackedWidget>
#include <QTcpServer>
#include <QToolButton>

#include "App/AppSettings.h"
#include "App/AppState.h"
#include "App/Classic/ClassicStreams.h"
#include "App/SoftwareUpdateController.h"
#include "Device/DeviceManager.h"
#include "Display/H264StreamManager.h"
#include "Display/MJPEGStreamManager.h"
#include "Display/ScreenshotStreamManager.h"
#include "Platform/Queues/NotificationCenter.h"
#include "Platform/Storage/UserDefaults.h"
#include "Views/Classic/DevicePickerView.h"
#include "Views/Classic/ForceUpdateView.h"
#include "Views/Classic/MainWindow.h"
#include "Views/Classic/MirrorView.h"
#include "Views/Classic/ReconnectBannerView.h"
#include "Views/Classic/ToolbarView.h"
#include "Views/WidgetTestSupport.h"
#include "WDA/WDAClient.h"
#include "WDA/WDAInputSocket.h"
#include "WDA/WDAStandIn.h"
#include "support/FakeCaptureDeviceDiscovery.h"
#include "support/LogCapture.h"
#include "support/ManualEventLoop.h"

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;
using Phase = AutoLaunchManager::LaunchPhase;

namespace {

// Takes a closed port for each of the four endpoints, so a connection attempt ends on this
// machine.
ClassicEndpoints nowhere() {
  return ClassicEndpoints::withLocalPorts(closedLoopbackPort(), closedLoopbackPort(), closedLoopbackPort(),
                                          closedLoopbackPort());
}

// The step is a stored setting, not part of a screen, so it carries over from one test to the
// next. Tests that depend on it set it first.
void setOnboardingStep(int step) { AppSettings().setOnboardingStep(step); }

// Builds a main window with closed ports and a fake capture discovery, so that nothing depends on
// a phone being plugged in. The state is passed by reference and the updater as a pointer, so
// callers declare both before the window and they outlive it.
std::unique_ptr<MainWindow> window(AppState& state, const AutoUnlockEnvironment& unlock = {},
                                   ForceUpdateChecker::Configuration update = {},  // no address: stops at once
                                   SoftwareUpdater* updater = nullptr) {
  MainWindowOptions options;
  options.endpoints = nowhere();
  options.captureDiscovery = std::make_shared<FakeCaptureDeviceDiscovery>(NotificationCenter::defaultCenter());
  options.updateCheck = update;
  options.softwareUpdater = updater;
  ClassicConnectFlow::Settings settings;
  settings.autoUnlock = unlock;
  options.connectSettings = settings;
  return std::make_unique<MainWindow>(state, nullptr, std::move(options));
}

// Has the three unconnected states first and the two connected ones after them. The list is built
// once, and callers get a reference to it.
const std::vector<ConnectionState>& everyState() {
  static const std::vector<ConnectionState> all{ConnectionState::disconnected(), ConnectionState::connecting(),
                                                ConnectionState::failed("No iOS device connected via USB."),
                                                ConnectionState::usb("localhost", 8100, std::nullopt),
                                                ConnectionState::wifi("192.168.1.4", 8100)};
  return all;
}

// The stand-in's next request, while this thread's event loop runs the client.
nlohmann::json nextRequest(Peer& peer, std::chrono::milliseconds timeout) {
  // Stays null if the time runs out, which callers test with is_null() when they expect silence.
  nlohmann::json request;
  waitUntil(
      [&] {
        // The read is kept to 20 ms because the client lives on this same thread: one long
        // blocking read would keep it from sending the very request waited for.
        auto line = peer.process->readLine(20ms);
        if (line) request = nlohmann::json::parse(*line);
        return line.has_value();
      },
      timeout);
  return request;
}

}  // namespace

TEST(ClassicDevicePicker, ErrorFixRules) {
  const std::string developer = "Open Developer Settings", storage = "Open Secure Storage";
  // A case without a label expects no fix at all, and its target is then not compared.
  struct Case {
    std::string message;
    std::optional<std::string> label;
    QString target;
  } cases[] = {
      {"error: No Apple ID account found", developer, "xcode://preferences/accounts"},
      {"No provisioning profile matches", developer, "xcode://preferences/accounts"},
      {"Build failed: No signing certificate \"iOS Development\"", developer, "xcode://preferences/accounts"},
      {"the keychain is locked", storage, "file:///System/Applications/Utilities/Keychain Access.app"},
      {"Keychain unlock required", storage, "file:///System/Applications/Utilities/Keychain Access.app"},
      {"iOS platform not installed", developer, "xcode://preferences"},
      {"Keychain is locked", std::nullopt, {}},  // literal, case-sensitive
      {"keychain is locked; No Apple ID account", developer, "xcode://preferences/accounts"},  // rule 1 first
      {"", std::nullopt, {}},
      // The manager's own sentences match no rule.
      {"No iOS device connected via USB.", std::nullopt, {}},
      {"The USB connection component is missing. Reinstall the app, then retry.", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The rules look for fixed phrases anywhere in the message and mind upper and lower case: "the
    // keychain is locked" has a fix, "Keychain is locked" has none.
    auto fix = DevicePickerView::errorFixAction(c.message);
    // Checked before fix and label are used, since both may be empty. When they are, there is
    // nothing more to compare.
    ASSERT_EQ(fix.has_value(), c.label.has_value());
    if (!fix) continue;
    EXPECT_EQ(fix->label.toStdString(), *c.label);
    EXPECT_EQ(fix->target.toString(), c.target);
  }
}

TEST(ClassicDevicePicker, BodyFirstRuleWins) {
  using B = DevicePickerView::Body;
  // Step 0 wins over everything, then a running launch, then a failure, and connect is what
  // remains. So {1, true, true} gives progress although a failure is set too.
  struct Case {
    int step;
    bool launching, failed;
    B body;
  } cases[] = {{0, true, true, B::welcome},   {0, false, false, B::welcome}, {1, true, true, B::progress},
               {2, true, false, B::progress}, {1, false, true, B::error},    {2, false, false, B::connect}};
  for (const auto& c : cases)
    EXPECT_EQ(DevicePickerView::body(c.step, c.launching, c.failed), c.body) << c.step << c.launching << c.failed;
}

TEST(ClassicDevicePicker, ConnectFailureRetryAndTheOnboardingStep) {
  setOnboardingStep(0);
  DeviceManager devices(nowhere());
  auto& launcher = devices.autoLauncher();
  // The phase is written down inside the callback, because the test is about the order of the two:
  // whether the phase was reset before or after the request went out.
  std::vector<std::pair<ConnectionState, std::string>> requests;  // with the phase at the time
  DevicePickerView screen(devices, nullptr,
                          [&](const ConnectionState& s) { requests.emplace_back(s, launcher.phase().caseName()); });
  screen.resize(800, 700);
  screen.show();
  settle();
  EXPECT_EQ(screen.currentBody(), DevicePickerView::Body::welcome);
  EXPECT_EQ(shown<QWidget>(screen, "usb-home-button"), nullptr);  // no way home was given
  launcher.setPhase(Phase::failed("stale failure"));
  settle();
  EXPECT_EQ(screen.currentBody(), DevicePickerView::Body::welcome);  // whatever the phase

  // Clears the failure set above, so that the screen has none to show once the welcome is passed.
  launcher.setPhase(Phase::of(Phase::Kind::idle));
  auto* getStarted = shown<QAbstractButton>(screen, "onboarding-get-started");
  ASSERT_NE(getStarted, nullptr);
  getStarted->click();
  settle();
  // Get Started moves the stored step from 0 to 1, and that is what makes room for the Connect
  // button.
  EXPECT_EQ(screen.onboardingStep(), 1);
  auto* connect = shown<QAbstractButton>(screen, "usb-connect-iphone");
  ASSERT_NE(connect, nullptr);
  EXPECT_EQ(connect->accessibleName(), "Connect iPhone");
  connect->click();
  settle();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].first, DevicePickerView::usbRequest());
  EXPECT_EQ(requests[0].second, "idle");  // Connect leaves the phase alone
  // The callback here just records, and the phase is still idle. The progress body therefore comes
  // from the press itself, not from any news of the launcher.
  EXPECT_EQ(screen.currentBody(), DevicePickerView::Body::progress);

  // A failure ends the launch; the block shows the message and Retry.
  launcher.setPhase(Phase::failed("error: No signing certificate"));
  settle();
  EXPECT_EQ(screen.currentBody(), DevicePickerView::Body::error);
  auto* fix = shown<QPushButton>(screen, "usb-error-fix-button");
  ASSERT_NE(fix, nullptr);
  EXPECT_EQ(fix->text(), "Open Developer Settings");
  auto* retry = shown<QPushButton>(screen, "usb-retry-button");
  ASSERT_NE(retry, nullptr);
  retry->click();
  settle();
  ASSERT_EQ(requests.size(), 2u);
  // Were the phase still failed here, the new attempt would begin with the old failure standing.
  EXPECT_EQ(requests[1].second, "idle");  // Retry resets the phase before it asks
  EXPECT_EQ(screen.currentBody(), DevicePickerView::Body::progress);
  // The same failure again is still a change that ends the launch.
  launcher.setPhase(Phase::failed("error: No signing certificate"));
  settle();
  EXPECT_EQ(screen.currentBody(), DevicePickerView::Body::error);

  // A failure with no matching rule: Retry alone.
  launcher.setPhase(Phase::failed("No iOS device connected via USB."));
  settle();
  // The failure before this one had a fix, so this also checks that its button is taken away.
  EXPECT_EQ(shown<QPushButton>(screen, "usb-error-fix-button"), nullptr);
  EXPECT_NE(shown<QPushButton>(screen, "usb-retry-button"), nullptr);

  // Ready raises the step to 2 from 0 or 1 and never lowers it.
  for (int step : {0, 1, 2, 3}) {
    setOnboardingStep(step);
    // Going back to idle makes ready a real change in each round; otherwise the second round would
    // go from ready to ready.
    launcher.setPhase(Phase::of(Phase::Kind::idle));
    launcher.setPhase(Phase::of(Phase::Kind::ready));
    // Steps 0, 1 and 2 all end at 2, and 3 stays 3. There is no settle(), so the step has to be
    // raised while setPhase() runs.
    EXPECT_EQ(screen.onboardingStep(), std::max(step, 2)) << step;
  }
}

TEST(ClassicDevicePicker, StackedBelow760PointsSideBySideFrom760) {
  setOnboardingStep(1);
  DeviceManager devices(nowhere());
  bool wentHome = false;
  // A way home is given this time, so the home button shows. No connect callback is needed, as
  // nothing presses Connect.
  DevicePickerView screen(
      devices, [&] { wentHome = true; }, nullptr);
  screen.show();
  auto* panel = screen.findChild<QWidget*>("usb-setup-panel");
  ASSERT_NE(panel, nullptr);
  // The two widths lie on either side of the limit, and one screen is resized from one to the
  // other, so it has to change its layout while shown.
  for (int width : {759, 760}) {
    screen.resize(width, 700);
    settle();
    const bool compact = width < 760;
    EXPECT_EQ(screen.isCompact(), compact) << width;
    auto* connect = shown<QWidget>(screen, "usb-connect-iphone");
    ASSERT_NE(connect, nullptr);
    // Both corners are mapped into the screen's coordinates, since positions relative to different
    // parents could not be compared.
    const QPoint panelAt = panel->mapTo(&screen, QPoint());
    const QPoint connectAt = connect->mapTo(&screen, QPoint());
    // The outer margin changes with the layout: 16 when stacked, 24 side by side.
    EXPECT_EQ(panelAt.x(), compact ? 16 : 24) << width;
    if (compact) {
      EXPECT_GT(connectAt.y(), panelAt.y() + panel->height()) << "the card sits below the panel";
    } else {
      // Side by side the panel keeps a fixed width, and the rest of the screen is left to the
      // card.
      EXPECT_EQ(panel->width(), 248);
      EXPECT_GT(connectAt.x(), panelAt.x() + panel->width());
    }
  }
  auto* home = shown<QPushButton>(screen, "usb-home-button");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(home->toolTip(), "Back to Home");
  home->click();
  EXPECT_TRUE(wentHome);
}

TEST(ClassicToolbar, StreamColourFirstRuleWins) {
  QTcpServer listener;  // accepts the H.264 and MJPEG connections and says nothing
  ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
  const QString url = "http://127.0.0.1:" + QString::number(listener.serverPort());
  // Each case takes away the best source left and keeps those below it, so the colours show the
  // ranking: H.264, then MJPEG, then screenshots, then none.
  struct Case {
    bool h264, mjpeg, shots;
    QColor colour;
  } cases[] = {{true, true, true, ToolbarView::blue},
               {false, true, true, ToolbarView::green},
               {false, false, true, ToolbarView::yellow},
               {false, false, false, ToolbarView::red}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.h264 << c.mjpeg << c.shots);
    AppState state;
    // All three managers are attached in every case, started or not, so being attached must not be
    // enough to set the colour.
    auto h264 = std::make_shared<H264StreamManager>("127.0.0.1", listener.serverPort());
    auto mjpeg = std::make_shared<MJPEGStreamManager>(QUrl(url));
    auto shots = std::make_shared<ScreenshotStreamManager>(QUrl(url));
    ClassicStreams::of(state).setH264(h264);
    ClassicStreams::of(state).setMJPEG(mjpeg);
    ClassicStreams::of(state).setScreenshots(shots);
    if (c.h264) h264->start();
    if (c.mjpeg) mjpeg->start();
    // A screenshot source that has stopped counts as none.
    shots->start(15);
    if (!c.shots) shots->stop();
    // Connecting takes some turns of the event loop, so the colour is read once both streams are
    // as the case asks. A stream that was never started meets this from the beginning.
    ASSERT_TRUE(waitUntil([&] {
      settle(1);
      return h264->isStreaming() == c.h264 && mjpeg->isStreaming() == c.mjpeg;
    }));
    EXPECT_EQ(ToolbarView::streamColor(state), c.colour);
    state.disconnect();
  }
  // The cable capture does not count.
  AppState state;
  // This state has no stream managers, so naming an active source alone must leave the dot red.
  state.setActiveVideoSource(VelmoraVideoSourceKind::iosScreenCaptureUSB);
  EXPECT_EQ(ToolbarView::streamColor(state), ToolbarView::red);
}

TEST(ClassicMainWindow, ScreenAndToolbarFollowTheConnectionState) {
  setOnboardingStep(1);
  AppState state;
  auto w = window(state);
  w->show();
  settle();
  EXPECT_EQ(w->windowTitle(), "Velmora");
  // One window goes through all the states, so the change from the connection screen to the mirror
  // happens while it is shown.
  for (const auto& s : everyState()) {
    SCOPED_TRACE(toString(s));
    state.setConnectionState(s);
    settle();
    const bool connected = s.isConnected();
    // Together with the next check this means exactly one of the two screens is current in every
    // state.
    EXPECT_EQ(qobject_cast<MirrorView*>(w->currentScreen()) != nullptr, connected);
    EXPECT_EQ(qobject_cast<DevicePickerView*>(w->currentScreen()) != nullptr, !connected);
    EXPECT_EQ(w->toolbarView()->showsControls(), connected);
    for (const char* id : {"native-toolbar-home", "native-toolbar-disconnect"}) {
      // shown() gives null for a button that is hidden, so its absence is what is expected while
      // unconnected. When it does show, it must also be usable.
      auto* button = shown<QToolButton>(*w, id);
      EXPECT_EQ(button != nullptr, connected) << id;
      if (button) {
        EXPECT_TRUE(button->isEnabled());
      }
    }
  }
}

TEST(ClassicMainWindow, DisconnectReturnsToTheConnectionScreenInOrder) {
  setOnboardingStep(1);
  AppState state;
  auto w = window(state);
  w->show();
  state.setConnectionState(ConnectionState::usb("localhost", 8100, std::nullopt));
  // Gives the log lines a source to name: screenshot before the disconnect, none after it.
  state.setActiveVideoSource(VelmoraVideoSourceKind::screenshot);
  settle();
  // Capturing starts after the set-up, so the lines counted below come from the click.
  LogCapture logs;
  auto* disconnect = shown<QToolButton>(*w, "native-toolbar-disconnect");
  ASSERT_NE(disconnect, nullptr);
  disconnect->click();
  settle();
  EXPECT_EQ(state.connectionState(), ConnectionState::disconnected());
  EXPECT_NE(qobject_cast<DevicePickerView*>(w->currentScreen()), nullptr);
  std::vector<std::string> lines;
  for (const auto& m : logs.messages())
    if (m.starts_with("[ToolbarDisconnect]")) lines.push_back(m);
  // The lines are compared by position, so this fixes the order: the request, logged while the
  // source is still known, then the state's disconnect, which clears it, then the device
  // manager's.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("requested source=native-toolbar activeSource=screenshot"), std::string::npos);
  EXPECT_NE(lines[1].find("appState disconnect completed source=native-toolbar activeSource=none"), std::string::npos);
  EXPECT_NE(lines[2].find("deviceManager disconnect completed"), std::string::npos);
}

TEST(ClassicMainWindowPeer, HomePressesTheButtonAndUnlocksOnlyWithEverythingInPlace) {
  struct Case {
    // The setting alone decides whether the passcode is read; going on to unlock also takes an
    // input socket. So {true, false} reads the passcode and then stops.
    bool enabled, socket;
    bool readsPasscode, unlocks;
  } cases[] = {{false, true, false, false}, {true, false, true, false}, {true, true, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "enabled=" << c.enabled << " socket=" << c.socket);
    Peer peer("wda_server.py", {"--locked", "true"});
    int passcodeReads = 0;
    AutoUnlockEnvironment unlock;
    unlock.autoUnlockEnabled = [&] { return c.enabled; };
    // Answers through the callback before returning, so the passcode is there as soon as it is
    // asked for.
    unlock.readPasscode = [&](auto done) {
      ++passcodeReads;
      done(std::optional<std::string>("1234"));
    };
    unlock.isOwnTunnelPort = [](std::uint16_t) { return false; };  // the passcode never leaves here
    // The unlock's waits never pass: the sequence ends with this case.
    auto time = std::make_shared<ManualTimeSource>();
    unlock.time = time;
    AppState state;
    auto w = window(state, unlock);
    state.wdaClient = std::make_shared<WDAClient>(peer.url());
    state.wdaClient->injectSessionID("S1");
    // The socket points at a closed port, yet the last case still expects the unlock to start:
    // having a socket is what is checked here, not whether it is connected.
    if (c.socket) state.setInputSocket(std::make_shared<WDAInputSocket>("127.0.0.1", closedLoopbackPort()));
    state.setConnectionState(ConnectionState::usb("localhost", 8100, std::nullopt));
    LogCapture logs;
    w->toolbarView()->home();
    auto first = nextRequest(peer, 10s);
    EXPECT_EQ(first["path"], "/session/S1/wda/pressButton");
    EXPECT_EQ(first["body"]["name"], "home");
    if (c.readsPasscode) {
      // The passcode is read after the press has gone out, so it has to be waited for.
      EXPECT_TRUE(waitUntil([&] { return passcodeReads > 0; }));
    } else {
      waitUntil([] { return false; }, 500ms);  // the press's answer has been handled
    }
    // Compared for all cases, also those where the wait above has no result of its own to check.
    EXPECT_EQ(passcodeReads > 0, c.readsPasscode);
    // The sequence starts by asking the lock state; without it the server hears nothing more.
    const auto next = nextRequest(peer, c.unlocks ? 10s : 1s);
    if (c.unlocks) {
      EXPECT_EQ(next["path"], "/session/S1/wda/locked");
      // Parked on its first wait, so that it ends with the clock.
      EXPECT_TRUE(waitUntil([&] { return time->pendingTimerCount() > 0; }, 10s));
    } else {
      EXPECT_TRUE(next.is_null()) << next.dump();
    }
    // Ends the connection while the peer, the clock and the counter used by the callbacks still
    // exist.
    state.disconnect();
  }
}

// The tunnel takes the press but cannot reach the phone: the connection
// closes unanswered, and the user's press goes out once more.
TEST(ClassicMainWindowPeer, AHomePressTheServerNeverTookIsSentAgain) {
  Peer peer("wda_server.py", {"--drop-presses", "1"});
  AutoUnlockEnvironment unlock;
  // With unlocking off nothing follows the press, so a request read below can come from the press
  // alone.
  unlock.autoUnlockEnabled = [] { return false; };
  AppState state;
  auto w = window(state, unlock);
  state.wdaClient = std::make_shared<WDAClient>(peer.url());
  state.wdaClient->injectSessionID("S1");
  state.setConnectionState(ConnectionState::usb("localhost", 8100, std::nullopt));
  w->toolbarView()->home();
  // The stand-in records no dropped press: what it records is the one sent again.
  const auto press = nextRequest(peer, 10s);
  EXPECT_EQ(press["path"], "/session/S1/wda/pressButton") << press.dump();
  EXPECT_EQ(press["body"]["name"], "home");
  state.disconnect();
}

TEST(ClassicMainWindowPeer, TheUpdateScreenCoversTheWindowOnlyWithAnUpdater) {
  setOnboardingStep(1);
  // Answers with minimum version 42, while the build number set below is 41, so an update is
  // required.
  ServiceProcess server({python(), sourcePath("tests/peers/minimum_version_server.py"), "--status", "200", "--body",
                         R"({"minimumVersion":"42","message":"A newer Velmora is out."})"},
                        {});
  ForceUpdateChecker::Configuration update;
  // The server prints its port as its first line. Should that line not come, port 0 gives an
  // address that cannot be reached, and the wait for updateRequired() runs out.
  update.minimumVersionURL = "http://127.0.0.1:" + server.readLine().value_or("0") + "/minimum.json";
  update.buildNumber = "41";
  SoftwareUpdater updater(UserDefaults::standard());
  for (bool withUpdater : {false, true}) {
    SCOPED_TRACE(withUpdater ? "with the updater" : "without one");
    AppState state;
    auto w = window(state, {}, update, withUpdater ? &updater : nullptr);
    w->show();
    // The checker finds the update in both rounds. Whether there is an updater to press for
    // decides if the window puts up the screen.
    ASSERT_TRUE(waitUntil([&] { return w->updateChecker().updateRequired(); }, 20s));
    settle();
    EXPECT_EQ(w->updateScreen() != nullptr, withUpdater);
    if (!withUpdater) continue;
    EXPECT_EQ(w->updateScreen()->message(), "A newer Velmora is out.");
    // The screen takes the whole window, with no edge left through which the content could be
    // reached.
    EXPECT_EQ(w->updateScreen()->geometry(), w->rect());
    // Over the mirror as well as over the connection screen.
    state.setConnectionState(ConnectionState::usb("localhost", 8100, std::nullopt));
    settle();
    EXPECT_TRUE(w->updateScreen()->isVisible());
    // childAt() gives the innermost visible child at that point, which may be a label or button of
    // the update screen. Either that or the screen itself proves that nothing lies above it.
    QWidget* hit = w->childAt(w->width() / 2, w->height() / 2);
    EXPECT_TRUE(hit == w->updateScreen() || w->updateScreen()->isAncestorOf(hit));
  }
}

TEST(ClassicMainWindow, TheBannerFollowsTheReconnectText) {
  AppState state;
  auto w = window(state);
  w->show();
  settle();
  EXPECT_FALSE(w->banner()->isPresented());
  // The flag and the text are separate: the text decides whether the banner shows, the flag
  // whether it shows as reconnecting. "USB reconnected" is therefore presented with the flag off.
  state.setIsReconnecting(true);
  state.setReconnectBanner("USB disconnected — waiting for the cable…");
  settle();
  EXPECT_TRUE(w->banner()->isPresented());
  EXPECT_TRUE(w->banner()->isReconnecting());
  EXPECT_EQ(w->banner()->message(), "USB disconnected — waiting for the cable…");
  state.setIsReconnecting(false);
  state.setReconnectBanner("USB reconnected");
  settle();
  EXPECT_FALSE(w->banner()->isReconnecting());
  // Taking the text away is what removes the banner; the flag was already off while it still
  // showed.
  state.setReconnectBanner(std::nullopt);
  settle();
  EXPECT_FALSE(w->banner()->isPresented());
}

TEST(ClassicMainWindowPeer, AChangedMJPEGPreferenceIsSentAgain) {
  Peer peer("wda_server.py");
  AppState state;
  auto w = window(state);
  // This object is not handed to the window, so the window has to notice changes through the
  // stored settings.
  AppSettings settings;
  settings.setMjpegQuality(55);  // no client yet: nothing goes out
  state.wdaClient = std::make_shared<WDAClient>(peer.url());
  state.wdaClient->injectSessionID("S1");
  state.setConnectionState(ConnectionState::usb("localhost", 8100, std::nullopt));
  // Changed after client, session and connection are all in place, so this is the change that goes
  // out.
  settings.setMjpegScalingFactor(50);
  auto sent = nextRequest(peer, 10s);
  EXPECT_EQ(sent["path"], "/session/S1/appium/settings");
  // One changed preference sends all three values: the 50 just set, the 55 stored before there was
  // a client, and a frame rate of 60 that this test leaves alone. The whole object is compared, so
  // an extra key would fail as well.
  EXPECT_EQ(
      sent["body"]["settings"],
      (nlohmann::json{{"mjpegServerFramerate", 60}, {"mjpegServerScreenshotQuality", 55}, {"mjpegScalingFactor", 50}}));
  state.disconnect();
}
