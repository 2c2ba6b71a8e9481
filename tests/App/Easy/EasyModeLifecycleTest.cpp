/*
 * Checks what the Easy page starts after it appears and stops after it disappears, with fake
 * managers, a manual clock and a manual main queue. Both jobs are delayed: an appear or disappear
 * schedules work, and advancing the clock and running the queue lets it happen. The tests then
 * read the fakes' call lists and the captured log for content and order. The launch mode in the
 * fixture plays the window root, and it decides whether a clean-up that comes due does its work.
 */
#include <gtest/gtest.h>

#include <thread>

#include "App/AppState.h"
#include "App/Easy/EasyModeFakes.h"
#include "App/Easy/EasyModeLifecycle.h"
#include "App/Easy/EasyModeModel.h"
#include "App/Easy/EasyModelGround.h"
#include "Platform/Queues/ManualQueue.h"
#include "Platform/Queues/NotificationCenter.h"
#include "Platform/Storage/UserDefaults.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

using namespace velmora;
using namespace std::chrono_literals;
using Source = VelmoraVideoSourceKind;
using AirPlay = AirPlayStreamHealth;

namespace {

// Index of the first message containing `text`, or -1.
long indexOf(const std::vector<std::string>& messages, const std::string& text) {
  for (std::size_t i = 0; i < messages.size(); ++i)
    if (messages[i].find(text) != std::string::npos) return static_cast<long>(i);
  return -1;
}

}  // namespace

class EasyModeLifecycleTest : public ::testing::Test, protected test::EasyModelGround {
 protected:
  // Stands before model_, so it is destroyed after it: the binding reads this member, and
  // destroying the model can still run a clean-up that asks for the mode.
  VelmoraLaunchMode mode_ = VelmoraLaunchMode::easy;
  std::shared_ptr<EasyModeModel> model_ = std::make_shared<EasyModeModel>(
      appState_, fakes_.services(),
      EasyModeModel::ModeBinding{[this] { return mode_; }, [this](VelmoraLaunchMode m) { mode_ = m; }}, defaults_,
      main_);
  test::LogCapture logs_;

  void SetUp() override {
    // A pending clean-up has to keep the model alive after its page has dropped it, which takes
    // shared ownership and not just a reference to the model.
    model_->lifecycle().setOwner(model_);
    model_->attachChangeObservers();
  }
  EasyModeLifecycle& life() { return model_->lifecycle(); }
  void advance(Duration by) {
    time_->advance(by);
    main_.runPending();
  }
  void appearAndStart() {
    life().handleAppear({390, 844}, {});
    advance(EasyModeLifecycle::startupDelay);
    ASSERT_FALSE(life().isStartupPending());
    ASSERT_FALSE(fakes_.replay->calls.empty()) << "the start-up refreshes the replay";
  }
  // Removes what the start-up logged, so later checks see just the calls made after this point.
  // The shell's stopCount is not reset, which is why tests note its value and compare against
  // that.
  void clearCalls() {
    fakes_.airPlay->calls.clear();
    fakes_.capture->calls.clear();
    fakes_.hid->calls.clear();
    fakes_.agent->calls.clear();
    fakes_.recorder->calls.clear();
    fakes_.replay->calls.clear();
    logs_.clear();
  }
};

TEST_F(EasyModeLifecycleTest, StartUpRunsAfterItsDelayInOrderAndNeverStartsTheCable) {
  fakes_.monitor->selected = IOSScreenCaptureDeviceDescriptor{};  // a cabled phone already known
  life().handleAppear({390, 844}, {4, 0, 6, 8});
  EXPECT_TRUE(model_->state().isEasyModeVisible);
  EXPECT_TRUE(logs_.has({.category = "EasyMode",
                         .tag = "EasyModeLifecycle",
                         .fields = {{"width", "390.000000"}, {"height", "844.000000"}, {"safeLeft", "4.000000"}}}))
      << logs_.dump();
  // Together with the next step this pins the delay at 120 ms: nothing has run after 119, and the
  // start-up has run after one more.
  advance(119ms);
  EXPECT_TRUE(fakes_.airPlay->calls.empty());
  advance(1ms);

  EXPECT_EQ(model_->state().viewSize, QSizeF(390, 844));
  EXPECT_EQ(fakes_.replay->calls, std::vector<std::string>{"refresh EasyModeView deferred appeared"});
  EXPECT_EQ(fakes_.agent->calls, std::vector<std::string>{"stop EasyModeView deferred appeared"})
      << "the endpoint stays off until the user turns it on";
  ASSERT_FALSE(fakes_.airPlay->calls.empty());
  EXPECT_EQ(fakes_.airPlay->calls.front(),
            "refreshAdvertisedReceiverInfoPreferences EasyModeView AirPlay quality changed");
  EXPECT_NE(std::find(fakes_.airPlay->calls.begin(), fakes_.airPlay->calls.end(), "start"),
            fakes_.airPlay->calls.end());
  EXPECT_TRUE(fakes_.capture->onStreamFailed);
  // Searching backwards from position 0 can match just at the start, so a result of 0 means that
  // the entry begins with "start".
  for (const auto& call : fakes_.capture->calls) EXPECT_NE(call.rfind("start", 0), 0u) << call;
  // The pointer preferences go to the controller in their order, before the gate.
  const auto& hid = fakes_.hid->calls;
  const std::vector<std::string> pointer{"clutch off", "liveMouse on EasyModeView deferred appeared",
                                         "spike on ABS-MOUSE", "swipeDragMode live EasyModeView deferred appeared",
                                         "swipeDrag off EasyModeView deferred appeared"};
  ASSERT_GE(hid.size(), pointer.size());
  EXPECT_EQ(std::vector<std::string>(hid.begin(), hid.begin() + pointer.size()), pointer);
  auto messages = logs_.messages();
  long running = indexOf(messages, "deferred appear startup running");
  long publishing = indexOf(messages, "publishing Easy video streams to AppState");
  long sync = indexOf(messages, "[AgentEndpoint] sync requested reason=EasyModeView deferred appeared");
  long best = indexOf(messages, "startBestAvailableVideoSource trigger=deferred-appear");
  // One check against 0 covers all four messages: a message that is not found has index -1, which
  // would break the rising chain after the first.
  EXPECT_TRUE(running >= 0 && running < publishing && publishing < sync && sync < best)
      << running << " " << publishing << " " << sync << " " << best;
  // A fresh installation runs both pointer migrations once.
  EXPECT_TRUE(model_->settings().easyPointerDefaultsMigrated());
  EXPECT_EQ(model_->settings().easyPerformanceDefaultsVersion(), 2);
  EXPECT_EQ(logs_.countLines({.tag = "EasyModeLifecycle", .values = {"migrated"}}), 2u) << "each migration runs once";
}

TEST_F(EasyModeLifecycleTest, ADisappearOrAnAppearInsideTheDelayCancelsThePendingWork) {
  life().handleAppear({390, 844}, {});
  advance(60ms);
  life().handleDisappear();
  EXPECT_FALSE(life().isStartupPending());
  // The clock is now 160 ms past the appear, beyond the 120 ms delay, so a start-up that had
  // survived the disappear would have run here.
  advance(100ms);
  EXPECT_TRUE(fakes_.airPlay->calls.empty()) << "no receiver starts";

  life().handleAppear({390, 844}, {});  // within the clean-up's grace period
  EXPECT_FALSE(life().isCleanupPending());
  // A clean-up that comes due in Easy mode stops nothing, so a leftover one would go unnoticed.
  // With the mode at home it would leave a "stop" in the list, and the second below is longer than
  // both delays.
  mode_ = VelmoraLaunchMode::home;
  advance(1s);
  EXPECT_NE(std::find(fakes_.airPlay->calls.begin(), fakes_.airPlay->calls.end(), "start"), fakes_.airPlay->calls.end())
      << "the start-up ran";
  EXPECT_EQ(std::find(fakes_.airPlay->calls.begin(), fakes_.airPlay->calls.end(), "stop"), fakes_.airPlay->calls.end())
      << "the clean-up did not";
  EXPECT_TRUE(fakes_.agent->calls.empty() || fakes_.agent->calls.back() != "stop EasyModeView disappeared");
}

TEST_F(EasyModeLifecycleTest, ACleanUpWhileTheRootStillShowsEasyStopsNothingAndIsNotRetried) {
  appearAndStart();
  clearCalls();
  const int shellStops = fakes_.stream->stopCount;
  life().handleDisappear();
  // The clean-up comes due while mode_ is still easy, so it is dropped. The switch to home and
  // five more seconds then show that no retry was scheduled.
  advance(EasyModeLifecycle::cleanupDelay);
  EXPECT_FALSE(life().isCleanupPending());
  EXPECT_TRUE(fakes_.airPlay->calls.empty());
  mode_ = VelmoraLaunchMode::home;
  advance(5s);
  EXPECT_TRUE(fakes_.airPlay->calls.empty());
  EXPECT_TRUE(fakes_.agent->calls.empty());
  EXPECT_EQ(fakes_.stream->stopCount, shellStops);
}

TEST_F(EasyModeLifecycleTest, LeavingForAnotherPageCleansUpInOrderAndTheModelOutlivesItsPage) {
  appearAndStart();
  appState_.setActiveVideoSource(Source::airPlay);
  fakes_.recorder->recording = true;
  fakes_.replay->replaying = true;
  main_.runPending();
  clearCalls();
  const int shellStops = fakes_.stream->stopCount;
  life().handleDisappear();
  // Changed after the disappear on purpose: the clean-up must read the mode when it comes due,
  // since at the disappear it was still easy and nothing would be stopped.
  mode_ = VelmoraLaunchMode::home;
  std::weak_ptr<EasyModeModel> weak = model_;
  model_.reset();  // the window root dropped the page
  ASSERT_FALSE(weak.expired()) << "the pending clean-up holds the model";
  // One millisecond short of the 350 ms delay, so the stops checked below belong to the next step.
  advance(349ms);
  EXPECT_TRUE(fakes_.agent->calls.empty());
  advance(1ms);

  EXPECT_EQ(fakes_.recorder->calls, std::vector<std::string>{"stop EasyModeView disappeared"});
  EXPECT_EQ(fakes_.replay->calls, std::vector<std::string>{"stop EasyModeView disappeared"});
  EXPECT_EQ(fakes_.agent->calls, std::vector<std::string>{"stop EasyModeView disappeared"});
  EXPECT_NE(std::find(fakes_.airPlay->calls.begin(), fakes_.airPlay->calls.end(), "stop"), fakes_.airPlay->calls.end());
  EXPECT_NE(
      std::find(fakes_.capture->calls.begin(), fakes_.capture->calls.end(), "stop EasyModeView disappeared clear"),
      fakes_.capture->calls.end());
  EXPECT_FALSE(fakes_.capture->onStreamFailed);
  EXPECT_EQ(fakes_.stream->stopCount, shellStops + 1);
  EXPECT_EQ(appState_.activeVideoSource(), Source::none);
  const auto& hid = fakes_.hid->calls;
  ASSERT_FALSE(hid.empty());
  EXPECT_NE(std::find(hid.begin(), hid.end(), "gate closed EasyModeView disappeared"), hid.end());
  EXPECT_EQ(hid.back(), "suspend EasyModeView disappeared");
  auto messages = logs_.messages();
  EXPECT_LT(indexOf(messages, "[EasyModeLifecycle] auto-stop requested"),
            indexOf(messages, "[AgentEndpoint] EasyMode stop requested reason=EasyModeView disappeared"));
  main_.runPending();
  EXPECT_TRUE(weak.expired()) << "released once the clean-up ran";
}

TEST_F(EasyModeLifecycleTest, AModelGoneWithoutItsCleanUpRunsItThenAndOnlyOnce) {
  appearAndStart();
  life().handleDisappear();
  advance(EasyModeLifecycle::cleanupDelay);  // skipped: the root still showed Easy
  clearCalls();
  // The mode is still easy, yet this time the clean-up does its work, and it does so during the
  // reset itself: the checks follow without another turn of the queue.
  model_.reset();  // the window closed on Easy mode
  EXPECT_EQ(fakes_.agent->calls, std::vector<std::string>{"stop EasyModeView disappeared"});
  EXPECT_EQ(fakes_.hid->calls.back(), "suspend EasyModeView disappeared");

  // A page that was cleaned up already is not cleaned twice.
  auto second = std::make_shared<EasyModeModel>(
      appState_, fakes_.services(), EasyModeModel::ModeBinding{[this] { return mode_; }, {}}, defaults_, main_);
  second->lifecycle().setOwner(second);
  second->lifecycle().handleAppear({390, 844}, {});
  advance(EasyModeLifecycle::startupDelay);
  // Lets the scheduled clean-up of the second page run in full, unlike the skipped one above, so
  // destroying the model afterwards has nothing left to stop.
  mode_ = VelmoraLaunchMode::home;
  second->lifecycle().handleDisappear();
  advance(EasyModeLifecycle::cleanupDelay);
  clearCalls();
  second.reset();
  main_.runPending();
  EXPECT_TRUE(fakes_.agent->calls.empty());
}

TEST_F(EasyModeLifecycleTest, ACaptureFailureFromAnotherThreadOnlyPostsToTheMainQueue) {
  appearAndStart();
  // The thread is joined before the check, so the handler has returned by then. If the reason is
  // not there yet, that is because the work waits in the main queue, not because the thread is
  // slow.
  std::thread([handler = fakes_.capture->onStreamFailed] { handler("device removed"); }).join();
  EXPECT_NE(appState_.lastVideoFallbackReason(), "device removed");
  main_.runPending();
  EXPECT_EQ(appState_.lastVideoFallbackReason(), "device removed");
}

TEST_F(EasyModeLifecycleTest, TheStartUpStoresTheMigrationsAndAnAllowedQualityInTheDefaultsFile) {
  defaults_.set("easyAirPlayQuality", PlistValue(std::string("ultra")));
  defaults_.set("easyMouseClutchMode", PlistValue(true));
  main_.runPending();  // the quality watch sees the stored value and writes back an allowed one
  appearAndStart();
  // Reads the file from a separate Python process and not through defaults_, so the check covers
  // what reached the disk. A key that was not stored would print as null.
  auto read = test::runCommand({test::python(), "-c",
                                "import plistlib, sys, json\n"
                                "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
                                "print(json.dumps([d.get(k) for k in sys.argv[2:]]))",
                                (dir_ / "defaults.plist").string(), "easyAirPlayQuality", "easyPointerDefaultsMigrated",
                                "easyPerformanceDefaultsVersion", "easyMouseClutchMode", "easyLiveMouse",
                                "easyPointerSpikeEnabled", "easyPointerSpikeOverlayEnabled",
                                "easyPointerSpikeTransportVariant"});
  ASSERT_EQ(read.exitCode, 0) << read.err;
  // The values follow the order of the key arguments above, so the two must change together.
  // "ultra" has become "high", and the clutch mode stored as true has been reset to false by the
  // start-up.
  EXPECT_EQ(read.out, "[\"high\", true, 2, false, true, true, false, \"ABS-MOUSE\"]\n");
  const std::string coordinator = "EasyVideoSourceCoordinator";
  EXPECT_TRUE(logs_.has({.tag = coordinator, .fields = {{"requested", "ultra"}, {"applied", "high"}}})) << logs_.dump();
  EXPECT_TRUE(logs_.has({.tag = coordinator, .fields = {{"value", "high"}, {"display", "2560x1440"}}}));
}
