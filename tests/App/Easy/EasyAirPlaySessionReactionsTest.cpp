/*
 * Drives a model built on fakes and checks how its change observers react to AirPlay health, a
 * PIN, the active source and settings. A test changes a value and then runs `main_`, so the
 * reaction happens at a point the test chooses. Results are read from the app state, the settings,
 * the panel callbacks, the fake's call list and the log. The fixture attaches the observers before
 * the test body starts, so tests that need a known starting value set it, run the queue once, and
 * only then make the change they check.
 */
#include <gtest/gtest.h>

#include "App/AppState.h"
#include "App/Easy/EasyModeFakes.h"
#include "App/Easy/EasyModeModel.h"
#include "App/Easy/EasyModelGround.h"
#include "App/Easy/EasyVideoSourceCoordinator.h"
#include "Platform/Queues/ManualQueue.h"
#include "Platform/Queues/NotificationCenter.h"
#include "Platform/Storage/UserDefaults.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

using namespace velmora;
using Source = VelmoraVideoSourceKind;
using AirPlay = AirPlayStreamHealth;

// The AirPlay reactions and the rest of the change wiring, driven as the page
// drives them: a manager changes, the next main-queue turn compares.
class EasyAirPlaySessionReactionsTest : public ::testing::Test, protected test::EasyModelGround {
 protected:
  // The mode is fixed to easy by a getter, and the other half of the binding is left empty. The
  // arguments come from the base class, which is fully built before this member.
  EasyModeModel model_{appState_, fakes_.services(), {[] { return VelmoraLaunchMode::easy; }, {}}, defaults_, main_};
  test::LogCapture logs_;
  std::vector<std::string> panels_;

  void SetUp() override {
    // Each callback writes a short tag and its reason into one list, so a single comparison covers
    // which panel was asked, why, and in what order.
    EasyVideoSourceCoordinator::Panels p;
    p.hideAirPlayPINPanel = [this](const std::string& r) { panels_.push_back("hide " + r); };
    p.keepAirPlayPINPanelVisibleUntilVideoConnection = [this](const std::string& r) { panels_.push_back("keep " + r); };
    p.presentAirPlayPINPanelIfNeeded = [this](const std::string& r) { panels_.push_back("pin " + r); };
    p.presentAirPlayConnectionTutorialIfNeeded = [this](const std::string& r) { panels_.push_back("tutorial " + r); };
    model_.videoSources().setPanels(std::move(p));
    model_.attachChangeObservers();
  }
};

TEST_F(EasyAirPlaySessionReactionsTest, EachNewHealthSetsTheActiveSourceAndTheFallbackReason) {
  // `reason` without a value means the fallback reason must be cleared, while "kept" means the
  // earlier one must survive. `panel` without a value means that no panel may be called at all.
  struct Case {
    const char* name;
    Source before;
    bool airPlayFrame, shellFrame;
    AirPlay health;
    Source after;
    std::optional<std::string> reason;
    std::optional<std::string> panel;
  };
  // Stale health moves the source only when AirPlay was active: its own frame keeps AirPlay,
  // otherwise a shell frame leads to broadcast, otherwise none. A disconnect goes to broadcast
  // even without a shell frame. Ages have one decimal, and 4.25, an exact tie in binary, is
  // expected as "4.2s" rather than 4.3.
  const std::vector<Case> cases{
      {"receiving over cable", Source::iosScreenCaptureUSB, false, false, AirPlay::receivingVideo(), Source::airPlay,
       std::nullopt, "hide AirPlay receiving video"},
      {"idle with frame", Source::none, true, false, AirPlay::videoIdle(75), Source::airPlay, std::nullopt, {}},
      {"idle without frame",
       Source::none,
       false,
       false,
       AirPlay::videoIdle(75),
       Source::none,
       "AirPlay idle after 75.0s",
       {}},
      {"stale with frame",
       Source::airPlay,
       true,
       false,
       AirPlay::stale(4.25),
       Source::airPlay,
       "AirPlay stale after 4.2s",
       {}},
      {"stale to shell",
       Source::airPlay,
       false,
       true,
       AirPlay::stale(4),
       Source::broadcast,
       "AirPlay stale after 4.0s",
       {}},
      {"stale to none", Source::airPlay, false, false, AirPlay::stale(4), Source::none, "AirPlay stale after 4.0s", {}},
      {"stale elsewhere",
       Source::iosScreenCaptureUSB,
       false,
       false,
       AirPlay::stale(4),
       Source::iosScreenCaptureUSB,
       "kept",
       {}},
      // A failure shows AirPlay whatever was shown before.
      {"failed over cable", Source::iosScreenCaptureUSB, false, false, AirPlay::failed("bad key"), Source::airPlay,
       "bad key", "keep AirPlay failed: bad key"},
      {"disconnected", Source::airPlay, false, false, AirPlay::disconnected("gone"), Source::broadcast, "gone",
       "keep AirPlay disconnected: gone"},
      {"disconnected elsewhere", Source::iosScreenCaptureUSB, false, false, AirPlay::disconnected("gone"),
       Source::iosScreenCaptureUSB, "kept", "keep AirPlay disconnected: gone"},
      {"pairing", Source::none, false, false, AirPlay::pairing(), Source::none, "kept", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Going back to advertising makes the next health a real change. Three neighbouring cases use
    // `stale(4)` and would otherwise compare equal to the one before.
    fakes_.airPlay->health = AirPlay::advertising();
    appState_.setActiveVideoSource(c.before);
    appState_.setLastVideoFallbackReason("kept");
    // Only the presence of a frame counts here, so a tiny image with no set content is enough.
    fakes_.airPlay->frame = c.airPlayFrame ? std::optional<QImage>(QImage(4, 4, QImage::Format_RGB32)) : std::nullopt;
    fakes_.stream->frame = c.shellFrame ? std::optional<QImage>(QImage(4, 4, QImage::Format_RGB32)) : std::nullopt;
    // Settles the starting values first. Panel calls made by this turn are then cleared, so they
    // can't be mistaken for reactions to the case's own health.
    main_.runPending();
    panels_.clear();
    fakes_.airPlay->calls.clear();
    fakes_.airPlay->setHealth(c.health);
    main_.runPending();
    EXPECT_EQ(appState_.activeVideoSource(), c.after);
    EXPECT_EQ(appState_.lastVideoFallbackReason(), c.reason);
    // The whole list is compared, so an extra panel call fails the case just as a missing one
    // does.
    if (c.panel) EXPECT_EQ(panels_, std::vector<std::string>{*c.panel});
    else EXPECT_TRUE(panels_.empty());
  }
}

TEST_F(EasyAirPlaySessionReactionsTest, APINMakesAirPlayActiveAndIsNeverLogged) {
  // Starting from the cable source shows that a PIN takes over from a source already in use.
  appState_.setActiveVideoSource(Source::iosScreenCaptureUSB);
  main_.runPending();
  fakes_.airPlay->setPIN("4821");
  main_.runPending();
  EXPECT_EQ(appState_.activeVideoSource(), Source::airPlay);
  // The order is part of the check: the tutorial is asked for before the PIN panel.
  EXPECT_EQ(panels_, (std::vector<std::string>{"tutorial AirPlay PIN requested", "pin AirPlay PIN requested"}));
  // The log carries the number of digits, 4 for this PIN, in place of the digits themselves.
  EXPECT_TRUE(logs_.has({.category = "EasyMode",
                         .tag = "EasyVideoSourceCoordinator",
                         .fields = {{"to", "airPlay"}, {"reason", "AirPlay PIN requested"}, {"pinDigits", "4"}}}))
      << logs_.dump();
  EXPECT_FALSE(logs_.contains("4821"));
  panels_.clear();
  // The PIN goes away while no video has arrived, so the panel must be kept and not hidden.
  fakes_.airPlay->setPIN(std::nullopt);
  main_.runPending();
  EXPECT_EQ(panels_, std::vector<std::string>{"keep AirPlay PIN state cleared before video"});
}

TEST_F(EasyAirPlaySessionReactionsTest, AQualityOutsideTheAllowedPairIsWrittenBackAndRefreshesOnce) {
  model_.settings().setEasyAirPlayQuality("");
  main_.runPending();
  // Writing the corrected quality back is a change too. The second run gives that follow-up its
  // turn, and the exact call list below then shows that the two changes led to one refresh.
  main_.runPending();
  EXPECT_EQ(model_.settings().easyAirPlayQuality(), "high");
  const std::string coordinator = "EasyVideoSourceCoordinator";
  EXPECT_TRUE(logs_.has({.tag = coordinator, .fields = {{"requested", ""}, {"applied", "high"}}})) << logs_.dump();
  EXPECT_TRUE(logs_.has({.tag = coordinator, .fields = {{"value", "high"}, {"display", "2560x1440"}}}));
  EXPECT_EQ(fakes_.airPlay->calls,
            std::vector<std::string>{"refreshAdvertisedReceiverInfoPreferences EasyModeView AirPlay quality changed"});
}

TEST_F(EasyAirPlaySessionReactionsTest, TheActiveSourceReactionResetsAttemptsOnlyForNoneAndBeforeTheGate) {
  appState_.setActiveVideoSource(Source::airPlay);
  main_.runPending();
  // Drops the lines of the first switch, so the search below sees only the change to none.
  logs_.clear();
  appState_.setActiveVideoSource(Source::none);
  main_.runPending();
  auto messages = logs_.messages();
  // Gives the index of the first matching message, or -1 when there is none.
  auto find = [&](const std::string& text) {
    for (std::size_t i = 0; i < messages.size(); ++i)
      if (messages[i].find(text) != std::string::npos) return static_cast<long>(i);
    return -1L;
  };
  long changed = find("[EasyModeModel] active video source changed from=airPlay to=none");
  long reset = find("active video source changed to none from airPlay");
  long gate = find("[EasyVideoSourceCoordinator] Bluetooth input gate update");
  // This check and the two after it form a chain. If `changed` is 3 and the reset line is missing,
  // -1 is not greater than 3 and the test fails, so presence and order are proved together.
  EXPECT_GE(changed, 0);
  EXPECT_GT(reset, changed);
  EXPECT_GT(gate, reset);

  logs_.clear();
  // An unknown appearance name is reported as dark.
  model_.settings().setAppAppearanceMode("sepia");
  model_.settings().setBluetoothAutoConnect(false);
  main_.runPending();
  // Both watches only log.
  EXPECT_TRUE(logs_.has({.tag = "Appearance", .fields = {{"mode", "dark"}, {"lightVideoBacking", "false"}}}))
      << logs_.dump();
  EXPECT_TRUE(logs_.has({.tag = "BluetoothAutoConnect", .fields = {{"enabled", "false"}}}));
}

TEST_F(EasyAirPlaySessionReactionsTest, AReceiverThatCannotAdvertiseIsAskedAgainOnlyAfterTheRetryWait) {
  // The page is made visible before the first failure, so the requests counted below are those of
  // a shown page.
  model_.updateState([](EasyModeViewState& s) { s.isEasyModeVisible = true; });
  main_.runPending();
  // Every request fails at once with a new text, as a missing mDNS daemon does.
  int attempt = 0;
  // The number makes each failure text new, so it counts as another change of health.
  // `advertising` is cleared first, so whoever reacts to the health already finds the receiver
  // down.
  auto fail = [&] {
    fakes_.airPlay->advertising = false;
    fakes_.airPlay->setHealth(AirPlay::failed("publish failed " + std::to_string(++attempt)));
  };
  fail();
  // Fifty turns leave room for an endless loop of request and failure to show itself, with the
  // clock standing still throughout.
  for (int turn = 0; turn < 50; ++turn) {
    main_.runPending();
    if (!fakes_.airPlay->calls.empty() && fakes_.airPlay->calls.back().rfind("ensureAdvertising", 0) == 0) {
      // Puts another entry at the end of the list, so the same request is not answered again on
      // the next turn.
      fakes_.airPlay->calls.push_back("answered");
      fail();
    }
  }
  auto requests = [&] {
    return std::count_if(fakes_.airPlay->calls.begin(), fakes_.airPlay->calls.end(),
                         [](const std::string& c) { return c.rfind("ensureAdvertising", 0) == 0; });
  };
  // The call list was not cleared, so this counts the requests of the whole test so far.
  EXPECT_EQ(requests(), 1);
  // Only the clock moves here. No new failure is reported, so the second request comes from the
  // wait running out.
  time_->advance(EasyVideoSourceCoordinator::advertisingRetryInterval);
  main_.runPending();
  EXPECT_EQ(requests(), 2);
}
