/*
 * Tests AppState with a notification center local to each test: its fresh values, the log record
 * it writes on creation, and above all disconnect(). That call resets the connection fields one by
 * one, each with its own signal, and posts a notification at the end, when observers can already
 * read the reset state. It also stops a running AirPlay receiver and lets go of it. Display
 * preferences are not part of the reset.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <string>
#include <vector>

#include "AirPlay/AirPlayScreenStreamManager.h"
#include "App/AppState.h"
#include "App/RunningSources.h"
#include "App/SilentBonjourPublishing.h"
#include "Platform/Queues/MainQueue.h"
#include "Platform/Queues/NotificationCenter.h"
#include "Shared/VelmoraNotifications.h"
#include "Utilities/FrameDropDiagnostics.h"
#include "support/TestSupport.h"

using namespace velmora;

TEST(AppState, FreshStateAndItsEventLogRecord) {
  NotificationCenter center;
  AppState state(center);
  EXPECT_EQ(state.connectionState(), ConnectionState::disconnected());
  EXPECT_EQ(state.displayMode(), DisplayMode::automatic);
  EXPECT_EQ(state.phoneScreenSize(), QSizeF(390, 844));
  EXPECT_EQ(state.activeVideoSource(), VelmoraVideoSourceKind::none);
  // One combined check: a failure tells that some field is set, but not which one.
  EXPECT_FALSE(state.lastScreenshot() || state.errorMessage() || state.reconnectBanner() || state.macWiFiIP() ||
               state.lastVideoFallbackReason());
  EXPECT_FALSE(state.isReconnecting() || state.inputWSConnected() || state.keyboardExtConnected());

  // The event log, read back by an independent JSON reader.
  FrameDropDiagnostics::shared().flush();
  // The reader is a separate process and sees only what has reached the file, hence the flush
  // before it.
  auto result = test::runCommand({test::python(), test::sourcePath("tests/peers/read_event_log.py"),
                                  FrameDropDiagnostics::shared().logURL().string()});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const QJsonObject summary = QJsonDocument::fromJson(QByteArray::fromStdString(result.out)).object();
  EXPECT_TRUE(summary["problems"].toArray().isEmpty());
  // The log is shared by the whole process and may hold other events, so the record is searched
  // for by name. Each matching record found is checked, and at least one must exist.
  bool found = false;
  for (const auto& value : summary["records"].toArray()) {
    const QJsonObject record = value.toObject();
    if (record["event"].toString() != "appStateInitialized") continue;
    found = true;
    EXPECT_EQ(record["source"].toString(), "app");
    EXPECT_EQ(record["severity"].toString(), "info");
    // Only the end of the path is compared, which keeps the test independent of the directory
    // above it.
    EXPECT_TRUE(record["details"].toObject()["diagnosticsPath"].toString().endsWith(
        "FrameDiagnostics/frame-diagnostics-latest.jsonl"));
  }
  EXPECT_TRUE(found);
}

TEST(AppState, DisconnectResetsInOrderAndPostsLast) {
  NotificationCenter center;
  AppState state(center);
  // Each field gets a value other than its fresh one, so that every reset is a real change. The
  // display mode and screen size are set as well, to show at the end that they survive.
  state.setActiveVideoSource(VelmoraVideoSourceKind::airPlay);
  state.setLastVideoFallbackReason("cable went stale");
  state.setInputWSConnected(true);
  state.setKeyboardExtConnected(true);
  state.setConnectionState(ConnectionState::usb("localhost", 8100, std::nullopt));
  state.setLastScreenshot(QImage(4, 4, QImage::Format_RGB32));
  state.setErrorMessage("boom");
  state.setIsReconnecting(true);
  state.setReconnectBanner("Reconnecting...");
  state.setDisplayMode(DisplayMode::accessibility);
  state.setPhoneScreenSize({430, 932});

  std::vector<std::string> order;
  // Builds one slot per signal. The name is captured by value because the inner lambda outlives
  // this call, while the order vector is shared by reference.
  auto record = [&](const char* name) { return [&order, name] { order.push_back(name); }; };
  QObject::connect(&state, &AppState::activeVideoSourceChanged, record("activeVideoSource"));
  QObject::connect(&state, &AppState::lastVideoFallbackReasonChanged, record("lastVideoFallbackReason"));
  QObject::connect(&state, &AppState::inputWSConnectedChanged, record("inputWSConnected"));
  QObject::connect(&state, &AppState::keyboardExtConnectedChanged, record("keyboardExtConnected"));
  QObject::connect(&state, &AppState::connectionStateChanged, record("connectionState"));
  QObject::connect(&state, &AppState::lastScreenshotChanged, record("lastScreenshot"));
  QObject::connect(&state, &AppState::errorMessageChanged, record("errorMessage"));
  QObject::connect(&state, &AppState::isReconnectingChanged, record("isReconnecting"));
  QObject::connect(&state, &AppState::reconnectBannerChanged, record("reconnectBanner"));
  // These last two signals are missing from the expected list on purpose: if disconnect() touched
  // either field, the extra entry would break the comparison.
  QObject::connect(&state, &AppState::displayModeChanged, record("displayMode"));
  QObject::connect(&state, &AppState::phoneScreenSizeChanged, record("phoneScreenSize"));
  bool resetSeenByObserver = false;
  auto token = center.addObserver(NotificationName::velmoraMirroringDidDisconnect, [&](const Notification& n) {
    order.push_back("notification");
    EXPECT_EQ(n.object, nullptr);
    // Read inside the callback, because a check after disconnect() returns could not tell whether
    // the reset came before the post.
    resetSeenByObserver = state.connectionState() == ConnectionState::disconnected() &&
                          state.activeVideoSource() == VelmoraVideoSourceKind::none;
  });

  state.disconnect();

  const std::vector<std::string> expected{"activeVideoSource",    "lastVideoFallbackReason", "inputWSConnected",
                                          "keyboardExtConnected", "connectionState",         "lastScreenshot",
                                          "errorMessage",         "isReconnecting",          "reconnectBanner",
                                          "notification"};
  EXPECT_EQ(order, expected);
  EXPECT_TRUE(resetSeenByObserver);
  EXPECT_EQ(state.displayMode(), DisplayMode::accessibility);
  EXPECT_EQ(state.phoneScreenSize(), QSizeF(430, 932));
  EXPECT_FALSE(state.lastScreenshot());
}

// disconnect() does not skip the post when there is nothing to reset: the first call finds a fresh
// state, the second one already disconnected, and both notify.
TEST(AppState, DisconnectOnAFreshStateStillNotifies) {
  NotificationCenter center;
  AppState state(center);
  int posts = 0;
  auto token =
      center.addObserver(NotificationName::velmoraMirroringDidDisconnect, [&](const Notification&) { ++posts; });
  state.disconnect();
  state.disconnect();
  EXPECT_EQ(posts, 2);
}

// The test keeps its own reference to the receiver, so dropping the state's references cannot
// destroy it. The port closes only if disconnect() really stops it.
TEST(AppState, DisconnectStopsAndReleasesTheAirPlayReceiver) {
  NotificationCenter center;
  AppState state(center);
  AirPlayScreenStreamManager::Options options;
  // The event handler is ignored, so the receiver hears nothing back from its publisher in this
  // test.
  options.bonjourPublisherFactory = [](AirPlayBonjourPublisher::EventHandler) {
    return std::make_shared<velmora::test::SilentBonjourPublishing>();
  };
  auto receiver = AirPlayScreenStreamManager::create(options);  // Easy mode keeps its own reference
  int changes = 0;
  QObject::connect(&state, &AppState::runningSourcesChanged, [&] { ++changes; });
  state.setRunningSources(std::make_shared<RunningSources>(receiver, nullptr));
  state.setActiveSource(receiver);
  receiver->start();
  // The port is filled in some time after start(). It is dereferenced for the URL below, so the
  // test must end here if it never appears.
  ASSERT_TRUE(velmora::test::waitUntil([&] { return receiver->state().controlPort.has_value(); }));
  std::string url = "http://127.0.0.1:" + std::to_string(*receiver->state().controlPort) + "/info";

  state.disconnect();
  EXPECT_EQ(state.runningSources(), nullptr);
  EXPECT_EQ(state.activeSource(), nullptr);
  // One change when the sources were set and one when they were cleared. Setting the active source
  // adds none.
  EXPECT_EQ(changes, 2);
  // The stop may finish after disconnect() has returned, so the final status is awaited before the
  // port is checked.
  ASSERT_TRUE(velmora::test::waitUntil([&] { return receiver->state().statusMessage == "AirPlay stopped"; }));
  EXPECT_FALSE(receiver->state().controlPort);
  // Exit code 7 means curl could not connect. A port that was open but silent would end in the
  // time-out code, 28, instead.
  EXPECT_EQ(velmora::test::runCommand({"curl", "-s", "--max-time", "2", url}).exitCode, 7);  // refused
}
