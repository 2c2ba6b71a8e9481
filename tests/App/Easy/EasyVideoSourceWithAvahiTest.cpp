// The waiting AirPlay receiver's advertisement as a browser sees it: a real
// AirPlay manager publishing to a private avahi-daemon in a namespace, and a
// cable start on a videotestsrc stand-in that withdraws it for a while.
#include <gtest/gtest.h>

#include "AirPlay/AirPlayScreenStreamManager.h"
#include "App/AppState.h"
#include "App/Easy/EasyCableStandIn.h"
#include "App/Easy/EasyModeFakes.h"
#include "App/Easy/EasyModeModel.h"
#include "App/Easy/EasyVideoSourceCoordinator.h"
#include "Platform/Queues/MainQueue.h"
#include "Platform/Queues/NotificationCenter.h"
#include "Platform/Storage/UserDefaults.h"
#include "support/AvahiService.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

using namespace velmora;
using namespace std::chrono_literals;
using Source = VelmoraVideoSourceKind;

namespace {

class EasyVideoSourceWithAvahi : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(avahi.ready()) << avahi.failure(); }

  // Both services resolve with avahi-browse -rpt in the namespace.
  bool bothAdvertised() {
    if (!avahi.waitForService("_airplay._tcp", "Velmora")) return false;
    for (const auto& s : avahi.browse("_raop._tcp"))
      if (s.name.ends_with("@Velmora")) raopName = s.name;
    return !raopName.empty() && avahi.waitForService("_raop._tcp", raopName).has_value();
  }
  bool noneAdvertised() {
    return avahi.waitForServiceGone("_airplay._tcp", "Velmora") && avahi.waitForServiceGone("_raop._tcp", raopName);
  }
  // Main-queue work and events until `done`, with the browser asked now and then.
  bool pumpUntil(const std::function<bool()>& done, std::chrono::seconds timeout = 60s) {
    return test::waitUntil(
        [&] {
          MainQueue::shared().drain();
          return done();
        },
        timeout);
  }

  test::AvahiService avahi;
  std::string raopName;
};

}  // namespace

TEST_F(EasyVideoSourceWithAvahi, AdvertisedWhileWaitingWithdrawnDuringACableStartAndBackAfter) {
  auto& main = MainQueue::shared();
  auto& center = NotificationCenter::defaultCenter();
  test::TempDir dir;
  UserDefaults defaults(dir / "defaults.plist");
  AppState appState(center);
  AirPlayScreenStreamManager::Options options;
  options.defaults = &defaults;
  auto airPlay = AirPlayScreenStreamManager::create(options);
  test::EasyCableStandIn cable(main, center);
  auto& capture = cable.capture;
  test::FakeEasyModeServices fakes;
  auto services = cable.services(fakes, airPlay);
  test::LogCapture logs;
  {
    EasyModeModel model(appState, services, {}, defaults, main);
    auto* coordinator = &model.videoSources();
    // What the change wiring does with the advertising flag.
    bool advertised = airPlay->state().isAdvertising;
    QObject::connect(airPlay.get(), &AirPlayScreenStreamManager::stateChanged, &model, [&] {
      bool now = airPlay->state().isAdvertising;
      if (now != advertised) coordinator->handleAirPlayAdvertisingChanged(std::exchange(advertised, now), now);
    });

    // Hidden: the gate refuses and nothing is published.
    coordinator->ensureAirPlayAdvertisingIfNeeded("hidden");
    EXPECT_TRUE(logs.contains("[EasyAirPlayAdvertising] ensure skipped trigger=hidden reason=easy-mode-not-visible"));

    model.updateState([](EasyModeViewState& s) { s.isEasyModeVisible = true; });
    coordinator->startBestAvailableVideoSource("deferred-appear", false);
    EXPECT_EQ(appState.activeVideoSource(), Source::airPlay);
    ASSERT_TRUE(pumpUntil([&] { return airPlay->state().isAdvertising; }));
    ASSERT_TRUE(bothAdvertised()) << "the waiting receiver is advertised";

    // The cable start isolates: the receiver stops and its services go.
    cable.connectPhone();
    auto before = capture->streamHealth();
    coordinator->handleVideoSourceCardAction(EasyVideoSourceCardKind::usbNative);
    EXPECT_EQ(appState.activeVideoSource(), Source::iosScreenCaptureUSB);
    ASSERT_TRUE(pumpUntil([&] { return capture->streamHealth().kind == IOSScreenCaptureHealth::Kind::live; }));
    ASSERT_TRUE(noneAdvertised());
    // Whether the receiver went quiet within the wait is the manual-clock tests' business.
    EXPECT_TRUE(logs.contains("[EasyUSBIsolation] starting cable capture after isolation trigger=USB card"));
    // The lost advertisement is not asked for again while the isolation lasts.
    EXPECT_TRUE(
        logs.contains("[EasyUSBIsolation] AirPlay auto-advertise suppressed trigger=advertising changed false"));
    coordinator->ensureAirPlayAdvertisingIfNeeded("during isolation");
    EXPECT_TRUE(logs.contains("AirPlay ensure skipped trigger=during isolation reason=usb-native-isolation-active"));
    EXPECT_FALSE(airPlay->state().isAdvertising);

    // Live: the cable stays shown and AirPlay waits again in the background.
    coordinator->handleIOSScreenCaptureHealthChanged(before, capture->streamHealth());
    EXPECT_EQ(appState.activeVideoSource(), Source::iosScreenCaptureUSB);
    EXPECT_FALSE(model.state().isUSBNativeIsolationActive);
    ASSERT_TRUE(pumpUntil([&] { return airPlay->state().isAdvertising; }));
    ASSERT_TRUE(bothAdvertised()) << "advertised again after the isolation";

    // The refresh button goes past the gate: the page is hidden and the receiver stopped.
    model.updateState([](EasyModeViewState& s) { s.isEasyModeVisible = false; });
    airPlay->stop();
    ASSERT_TRUE(pumpUntil([&] { return !airPlay->state().isAdvertising; }));
    ASSERT_TRUE(noneAdvertised());
    logs.clear();
    coordinator->ensureAirPlayAdvertisingIfNeeded("hidden again");
    EXPECT_TRUE(logs.contains("ensure skipped trigger=hidden again reason=easy-mode-not-visible"));
    coordinator->refreshAirPlayAdvertisementFromCard("airplay-card-refresh-button");
    EXPECT_TRUE(logs.contains("[EasyAirPlayRefresh] requested source=airplay-card-refresh-button visible=false "
                              "activeSource=iosScreenCaptureUSB advertising=false"));
    ASSERT_TRUE(pumpUntil([&] { return airPlay->state().isAdvertising; }));
    EXPECT_TRUE(bothAdvertised());

    capture->stopCapture("test end", true);
    airPlay->stop();
    pumpUntil([&] { return !airPlay->state().isAdvertising; });
  }
  appState.setRunningSources(nullptr);
  appState.setActiveSource(nullptr);
  services = {};  // the adapters hold the managers too
  pumpUntil([&] { return capture.use_count() == 1; });
}
