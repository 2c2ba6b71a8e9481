/*
 * Drives the Easy page's video source coordinator and checks the active source, the calls that
 * reach the receivers and the log lines that name the branch taken. A cable start switches on an
 * isolation flag at once, then waits on the main queue until the receivers are quiet or two
 * seconds have passed, and only then starts the capture. The fixture's tests move that wait with
 * runPending and advance, so nothing queued happens until they do. One test uses a real capture
 * manager instead and has to poll until its video is live.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QLoggingCategory>

#include "App/AppState.h"
#include "App/Easy/EasyCableStandIn.h"
#include "App/Easy/EasyModeFakes.h"
#include "App/Easy/EasyModeModel.h"
#include "App/Easy/EasyModelGround.h"
#include "App/Easy/EasyVideoSourceCoordinator.h"
#include "App/RunningSources.h"
#include "Platform/Queues/ManualQueue.h"
#include "Platform/Queues/NotificationCenter.h"
#include "Platform/Storage/UserDefaults.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

using namespace velmora;
using namespace std::chrono_literals;
using Source = VelmoraVideoSourceKind;
using AirPlay = AirPlayStreamHealth;
using Cable = IOSScreenCaptureHealth;
using Availability = IOSScreenCaptureAvailability;

namespace {

// The pixels are left uninitialised; the tests care only whether a frame is present, not what it
// shows.
QImage frame() { return QImage(64, 128, QImage::Format_RGB32); }

// The identifier is built from the name, so the default gives "iPhone-1", the same one the
// availability test passes in.
IOSScreenCaptureDeviceDescriptor device(const std::string& name = "iPhone") {
  IOSScreenCaptureDeviceDescriptor d;
  d.localizedName = name;
  d.uniqueID = name + "-1";
  d.selectionScore = 300;
  return d;
}

// Turns on debug output for two log categories while it is in scope, so that lines logged at that
// level can be checked. The destructor clears the filter rules again, so later tests don't inherit
// them.
struct DebugLines {
  DebugLines() {
    QLoggingCategory::setFilterRules("com.tamsel.Velmora.IOSScreenCapture.debug=true\n"
                                     "com.tamsel.Velmora.EasyMode.debug=true");
  }
  ~DebugLines() { QLoggingCategory::setFilterRules({}); }
};

// The coordinator over stand-ins on the manual clock.
class EasyVideoSourceCoordinatorTest : public ::testing::Test, protected test::EasyModelGround {
 protected:
  // Must stay above the coordinator reference, which is bound from this model while the fixture is
  // being constructed.
  EasyModeModel model_{appState_, fakes_.services(), {}, defaults_, main_};
  EasyVideoSourceCoordinator& coordinator_ = model_.videoSources();

  // Starts from a visible page with a phone selected. Without the visible flag the advertising
  // gate would refuse requests, and without the phone the cable card would stop at its no-device
  // branch.
  void SetUp() override {
    model_.updateState([](EasyModeViewState& s) { s.isEasyModeVisible = true; });
    fakes_.monitor->selected = device();
    fakes_.monitor->reason = "Selected iPhone";
  }
  // Counts entries that begin with "start " including the space, so stop requests in the same list
  // don't disturb the number.
  std::size_t captureStarts() const {
    return std::count_if(fakes_.capture->calls.begin(), fakes_.capture->calls.end(),
                         [](const std::string& c) { return c.starts_with("start "); });
  }
  std::vector<std::string>& airPlayCalls() { return fakes_.airPlay->calls; }
};

}  // namespace

// Follows the isolation wait from the request to the capture start, once for each way the wait can
// end. The clock moves in 50 ms steps, and the step at which the capture starts is compared with
// the time given in the log.
TEST_F(EasyVideoSourceCoordinatorTest, ReadinessWaitAtOnceAtTheDeadlineAndInBetween) {
  DebugLines debug;
  struct Case {
    const char* name;
    std::optional<Duration> quietAfter;  // none: never quiet
    // The total time advanced when the capture has to start, which is also the elapsed time in the
    // log, there written in seconds with three decimals.
    Duration captureAt;
    test::LogLine line;
  };
  const std::string isolation = "EasyUSBIsolation";
  auto readiness = [&](const char* outcome, const char* elapsed) {
    return test::LogLine{.tag = isolation,
                         .fields = {{"trigger", "USB card"}, {"elapsed", elapsed}, {"broadcastReady", "true"}},
                         .values = {outcome}};
  };
  // The last two rows both end at 2000 ms but differ in outcome: a receiver that is quiet by the
  // deadline counts as reached, and only one still advertising is a timeout. The capture starts in
  // both cases.
  const std::vector<Case> cases{
      {"quiet already", 0ms, 0ms, readiness("reached", "0.000")},
      {"quiet at 0.5 s", 500ms, 500ms, readiness("reached", "0.500")},
      {"quiet at the deadline", 2000ms, 2000ms, readiness("reached", "2.000")},
      {"never quiet", std::nullopt, 2000ms, readiness("timeout", "2.000")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs;
    fakes_.capture->calls.clear();
    // An empty optional compares unequal to 0 ms, so the row that is never quiet advertises too.
    // Only the first row starts with the receiver already silent.
    fakes_.airPlay->advertising = c.quietAfter != 0ms;
    EXPECT_TRUE(coordinator_.startNativeUSBVideoIfAvailable("USB card"));
    EXPECT_EQ(appState_.activeVideoSource(), Source::iosScreenCaptureUSB) << "the cable is active before a frame";
    EXPECT_TRUE(model_.state().isUSBNativeIsolationActive);
    EXPECT_EQ(fakes_.stream->stopCount > 0, true);
    EXPECT_EQ(captureStarts(), 0u) << "the wait runs on the next turn, not inside the call";
    // Runs the first readiness check. In the first row it already starts the capture, so the loop
    // below is skipped and the waited time stays 0.
    main_.runPending();
    Duration waited = 0ms;
    // The 3 s bound lies beyond the 2 s deadline, so a capture that never starts fails the checks
    // below instead of looping forever.
    while (captureStarts() == 0 && waited < 3s) {
      // Advertising goes off just before the step that reaches the chosen time. For 500 ms this
      // happens at a waited time of 450, so the check at 500 is the first to find the receiver
      // quiet.
      if (c.quietAfter && waited + 50ms >= *c.quietAfter) fakes_.airPlay->advertising = false;
      time_->advance(50ms);
      waited += 50ms;
    }
    EXPECT_EQ(waited, c.captureAt);
    ASSERT_EQ(captureStarts(), 1u);
    EXPECT_EQ(fakes_.capture->calls.back(), "start EasyMode isolated USB card");
    EXPECT_EQ(logs.countLines(c.line), 1u) << logs.dump();
    if (!c.quietAfter) {
      // Forty waiting lines over 2000 ms mean one for each 50 ms pause. A changed polling interval
      // would change this number.
      EXPECT_EQ(logs.countLines({.tag = isolation, .fields = {{"trigger", "USB card"}}, .values = {"waiting"}}), 40u);
    }
    // The startup task and the isolation flag are separate: the task is over once the capture has
    // been asked to start, while the flag stays on.
    EXPECT_FALSE(coordinator_.hasUSBNativeIsolationStartupTask());
    EXPECT_TRUE(model_.state().isUSBNativeIsolationActive) << "it stays active until the capture is live";
    EXPECT_TRUE(
        logs.has({.tag = "EasyVideoSourceCoordinator",
                  .fields = {{"enabled", "false"},
                             {"reason", "USB native isolated start requested; activeSource=iosScreenCaptureUSB"}}}));
    // A leftover timer would fire during the next row, because the rows share one clock.
    EXPECT_EQ(time_->pendingTimerCount(), 0u);
    // Clears the isolation flag for the next row; passing false keeps this from restarting
    // AirPlay.
    coordinator_.endUSBNativeIsolation("test", false);
  }
}

// Covers both ways to lose a wait: a newer start replaces it, or the isolation is ended from
// outside. Either way its capture must never start, even after the deadline has gone by.
TEST_F(EasyVideoSourceCoordinatorTest, ASupersededOrEndedWaitStartsNoCapture) {
  fakes_.airPlay->advertising = true;  // never quiet
  {
    test::LogCapture logs;
    coordinator_.startNativeUSBVideoIfAvailable("first");
    main_.runPending();
    // Puts the first wait in the middle of a pause, well short of its deadline.
    time_->advance(100ms);
    coordinator_.startNativeUSBVideoIfAvailable("second");
    main_.runPending();
    // The clock has not moved since the second request, so the first wait must have been woken by
    // its cancellation and not by its timer.
    EXPECT_EQ(logs.countLines({.tag = "EasyUSBIsolation", .fields = {{"trigger", "first"}}, .values = {"cancelled"}}),
              1u)
        << "the pause ends at once";
    // The second wait began at 100 ms and has its own full two seconds, so this step lands exactly
    // on its deadline. The call list then holds that one start and nothing from the first trigger.
    time_->advance(2s);
    EXPECT_EQ(fakes_.capture->calls, (std::vector<std::string>{"start EasyMode isolated second"}));
    coordinator_.endUSBNativeIsolation("reset", false);
  }
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart);
    test::LogCapture logs;
    fakes_.capture->calls.clear();
    airPlayCalls().clear();
    coordinator_.startNativeUSBVideoIfAvailable("USB card");
    main_.runPending();
    time_->advance(200ms);
    fakes_.airPlay->advertising = false;  // so that the restart's advertising request goes through
    airPlayCalls().clear();
    coordinator_.endUSBNativeIsolation("AirPlay card selected", restart);
    main_.runPending();
    EXPECT_EQ(
        logs.countLines({.tag = "EasyUSBIsolation", .fields = {{"trigger", "USB card"}}, .values = {"cancelled"}}), 1u);
    // Goes past the two-second limit, so a wait that had survived the cancellation would show up
    // as a capture start.
    time_->advance(3s);
    EXPECT_EQ(captureStarts(), 0u);
    EXPECT_FALSE(model_.state().isUSBNativeIsolationActive);
    // With a restart the receiver is started before advertising is requested, and the request
    // carries the reason for ending. Without one the receiver gets no call.
    if (restart)
      EXPECT_EQ(airPlayCalls(), (std::vector<std::string>{
                                    "start", "ensureAdvertising EasyMode USB isolation ended: AirPlay card selected"}));
    else EXPECT_TRUE(airPlayCalls().empty());
    // The next pass needs a receiver that is not quiet again, or its wait would finish on the
    // first check and start a capture before the isolation is ended.
    fakes_.airPlay->advertising = true;
  }
  // Nothing to end: no AirPlay start even when asked.
  airPlayCalls().clear();
  coordinator_.endUSBNativeIsolation("EasyModeView disappeared", true);
  EXPECT_TRUE(airPlayCalls().empty());
}

// Removes one obstacle at a time and reads the reason logged for the next. The order is isolation,
// then page visibility, then a visible AirPlay frame.
TEST_F(EasyVideoSourceCoordinatorTest, AdvertisingGateRefusesInOrder) {
  test::LogCapture logs;
  // Two grounds for refusal hold at once, so seeing the isolation reason proves that it is tested
  // before visibility.
  model_.updateState([](EasyModeViewState& s) {
    s.isUSBNativeIsolationActive = true;
    s.isEasyModeVisible = false;
  });
  coordinator_.ensureAirPlayAdvertisingIfNeeded("t");
  EXPECT_TRUE(
      logs.has({.tag = "EasyUSBIsolation", .fields = {{"trigger", "t"}, {"reason", "usb-native-isolation-active"}}}))
      << logs.dump();
  // The arguments are the old and the new advertising state. The trigger text carries the new one,
  // here "advertising changed false".
  coordinator_.handleAirPlayAdvertisingChanged(true, false);
  EXPECT_TRUE(logs.has(
      {.tag = "EasyUSBIsolation", .fields = {{"trigger", "advertising changed false"}}, .values = {"suppressed"}}));
  model_.updateState([](EasyModeViewState& s) { s.isUSBNativeIsolationActive = false; });
  coordinator_.ensureAirPlayAdvertisingIfNeeded("t");
  const std::string advertising = "EasyAirPlayAdvertising";
  EXPECT_TRUE(logs.has({.tag = advertising, .fields = {{"trigger", "t"}, {"reason", "easy-mode-not-visible"}}}));
  model_.updateState([](EasyModeViewState& s) { s.isEasyModeVisible = true; });
  // With isolation off and the page visible, the frame is the only obstacle left.
  fakes_.airPlay->frame = frame();
  coordinator_.handleAirPlayAdvertisingChanged(true, false);
  EXPECT_TRUE(logs.has(
      {.tag = advertising, .fields = {{"trigger", "advertising changed false"}, {"reason", "airplay-frame-visible"}}}));
  // None of the four refused requests may have reached the receiver.
  EXPECT_TRUE(airPlayCalls().empty());
  // The frame is still there, yet the refresh from the card gets through: an explicit request by
  // the user is not held back by the check that stopped the automatic one.
  coordinator_.refreshAirPlayAdvertisementFromCard("airplay-card-refresh-button");
  EXPECT_EQ(airPlayCalls(), (std::vector<std::string>{"refreshAdvertisement EasyMode airplay-card-refresh-button"}));
}

// With automatic cable start off, start-up must not open the capture. It keeps a usable source
// that is already active and otherwise falls back to AirPlay, whether or not a phone is selected.
TEST_F(EasyVideoSourceCoordinatorTest, StartUpChoiceDefersAChosenCableOrFallsBackToAirPlay) {
  std::vector<Source> seen;
  // Records each change signal, because the intermediate step matters and the final value alone
  // would hide it.
  QObject::connect(&appState_, &AppState::activeVideoSourceChanged,
                   [&] { seen.push_back(appState_.activeVideoSource()); });
  {
    test::LogCapture logs;
    fakes_.monitor->selected.reset();
    coordinator_.startBestAvailableVideoSource("deferred-appear", false);
    // The fallback goes through broadcast first and is then redirected to AirPlay, so listeners
    // see two changes.
    EXPECT_EQ(seen, (std::vector<Source>{Source::broadcast, Source::airPlay}));
    EXPECT_TRUE(logs.has({.tag = "EasyVideoSourceCoordinator",
                          .fields = {{"trigger", "deferred-appear"}, {"reason", "autoStartNativeUSB-disabled"}}}));
    EXPECT_EQ(airPlayCalls(),
              (std::vector<std::string>{"start", "ensureAdvertising EasyMode Broadcast redirect: USB discovery "
                                                 "deferred during deferred-appear"}));
    // Deferring also means that the device monitor is not asked to look for phones.
    EXPECT_TRUE(fakes_.monitor->refreshTriggers.empty());
  }
  // The deferral's table of active sources.
  struct Case {
    Source active;
    bool listening;
    Source after;
    bool airPlayStarted;
  };
  // AirPlay and MJPEG are kept as they are, and broadcast is kept only while its listener runs. An
  // active cable gives way to AirPlay as well, since it waits for the user, and so does having no
  // source.
  const std::vector<Case> cases{
      {Source::airPlay, false, Source::airPlay, false},
      {Source::mjpeg, false, Source::mjpeg, false},
      {Source::iosScreenCaptureUSB, false, Source::airPlay, true},
      {Source::none, false, Source::airPlay, true},
      {Source::broadcast, true, Source::broadcast, false},
      {Source::broadcast, false, Source::airPlay, true},
  };
  fakes_.monitor->selected = device();
  for (const auto& c : cases) {
    SCOPED_TRACE(toString(c.active) + (c.listening ? " listening" : ""));
    appState_.setActiveVideoSource(c.active);
    // A stale reason is planted so that the check for an empty one proves that the deferral clears
    // it.
    appState_.setLastVideoFallbackReason("old");
    fakes_.stream->listening = c.listening;
    fakes_.capture->calls.clear();
    airPlayCalls().clear();
    // Switched off before each row, so that the flag seen afterwards was set by this row's call.
    model_.updateState([](EasyModeViewState& s) { s.isUSBNativeStartDeferred = false; });
    coordinator_.startBestAvailableVideoSource("deferred-appear", false);
    EXPECT_TRUE(model_.state().isUSBNativeStartDeferred);
    EXPECT_EQ(appState_.lastVideoFallbackReason(), std::nullopt);
    // The stop is sent in each row, also where the cable was not the active source, and it is the
    // only capture call.
    EXPECT_EQ(fakes_.capture->calls,
              (std::vector<std::string>{
                  "stop deferred USB native start: initial USB capture waits for user tutorial clear"}));
    EXPECT_EQ(appState_.activeVideoSource(), c.after);
    // Looks at the first call only, because an advertising request may follow the start.
    EXPECT_EQ(!airPlayCalls().empty() && airPlayCalls().front() == "start", c.airPlayStarted);
    EXPECT_EQ(captureStarts(), 0u);
  }
  // Although the start was deferred, the card still offers the selected phone as ready for the
  // user to choose.
  EXPECT_EQ(model_.usbNativeVideoSourceCard().status, "Cable Ready");
}

// A failed cable start brings the wireless receivers back but leaves the cable as the active
// source. The work comes in two parts: ending the isolation at once, and the rest when the main
// queue next runs.
TEST_F(EasyVideoSourceCoordinatorTest, FallbackKeepsTheCableRecordedAndRestartsAirPlayFirst) {
  test::LogCapture logs;
  fakes_.airPlay->advertising = true;
  // The queue is not run here, so the isolation is ended below before its wait has made a first
  // check.
  coordinator_.startNativeUSBVideoIfAvailable("USB card");
  airPlayCalls().clear();
  coordinator_.fallbackFromNativeUSBVideo("capture failed");
  EXPECT_EQ(appState_.lastVideoFallbackReason(), "capture failed");
  EXPECT_FALSE(model_.state().isUSBNativeIsolationActive);
  EXPECT_EQ(airPlayCalls(), (std::vector<std::string>{"start"}));  // advertising already: no request
  // Runs both the cancelled wait, which must do nothing, and the queued part of the fallback.
  main_.runPending();
  EXPECT_EQ(captureStarts(), 0u) << "the ended isolation started nothing";
  const std::string coordinator = "EasyVideoSourceCoordinator";
  EXPECT_TRUE(
      logs.has({.tag = coordinator, .fields = {{"reason", "capture failed"}}, .values = {"starting", "listener"}}))
      << logs.dump();
  EXPECT_EQ(appState_.activeVideoSource(), Source::iosScreenCaptureUSB);
  // The first start came from ending the isolation, the second from the queued part of the
  // fallback.
  EXPECT_EQ(airPlayCalls(), (std::vector<std::string>{"start", "start"}));

  // With the broadcast listener already running, the second fallback only has to report that
  // state.
  fakes_.stream->listening = true;
  coordinator_.fallbackFromNativeUSBVideo("again");
  main_.runPending();
  EXPECT_TRUE(logs.has(
      {.tag = coordinator, .fields = {{"reason", "again"}, {"broadcastListening", "true"}, {"startupTask", "false"}}}));
}

// Each row sets up one combination of pending start, capture health, frame and device, then taps
// the cable card once. The branch name in the log shows which rule won.
TEST_F(EasyVideoSourceCoordinatorTest, EveryRowOfTheCableCard) {
  struct Case {
    const char* name;
    bool pending;
    Cable health;
    bool frame;
    bool selected;
    const char* branch;
    // True where the tap itself queues a new isolated start; a start that was pending before the
    // tap doesn't count.
    bool starts;
  };
  // The first row would also fit "show-existing-frame", so it shows that a pending isolation is
  // tested first. Live health alone is not enough to show the video: without a frame the card
  // starts the cable again.
  const std::vector<Case> cases{
      {"pending isolation", true, Cable::live(), true, true, "already-isolating", false},
      {"live with frame", false, Cable::live(), true, true, "show-existing-frame", false},
      {"live without frame", false, Cable::live(), false, true, "start-native", true},
      {"starting", false, Cable::starting("iPhone"), false, true, "already-starting", false},
      {"stale with frame", false, Cable::stale(3), true, true, "retry-with-retained-frame", true},
      {"no device", false, Cable::idle(), false, false, "no-selected-device", false},
      {"idle with device", false, Cable::idle(), false, true, "start-native", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs;
    // Rows that start the cable leave a queued task behind, and this cancels it before the next
    // row is set up.
    coordinator_.endUSBNativeIsolation("reset", false);
    appState_.setActiveVideoSource(Source::airPlay);
    fakes_.airPlay->advertising = true;
    if (c.pending) {
      coordinator_.startNativeUSBVideoIfAvailable("earlier");
      // The earlier start made the cable active. Putting AirPlay back shows that a tap during a
      // pending isolation leaves the source alone.
      appState_.setActiveVideoSource(Source::airPlay);
    }
    fakes_.capture->calls.clear();
    fakes_.capture->health = c.health;
    fakes_.capture->frame = c.frame ? std::optional(frame()) : std::nullopt;
    fakes_.monitor->selected = c.selected ? std::optional(device()) : std::nullopt;
    fakes_.monitor->refreshTriggers.clear();
    coordinator_.handleVideoSourceCardAction(EasyVideoSourceCardKind::usbNative);
    EXPECT_EQ(fakes_.monitor->refreshTriggers, (std::vector<std::string>{"EasyMode USB card"}));
    EXPECT_EQ(model_.state().selectedVideoSourceCardKind, EasyVideoSourceCardKind::usbNative);
    EXPECT_EQ(logs.countLines({.tag = "EasyVideoCards", .fields = {{"branch", c.branch}}}), 1u) << logs.dump();
    bool cableActive = c.starts || std::string(c.branch) == "show-existing-frame";
    EXPECT_EQ(appState_.activeVideoSource(), cableActive ? Source::iosScreenCaptureUSB : Source::airPlay);
    // In the pending row the task is the earlier one, which the tap must neither drop nor replace
    // with none.
    EXPECT_EQ(coordinator_.hasUSBNativeIsolationStartupTask(), c.starts || c.pending);
    EXPECT_TRUE(fakes_.capture->calls.empty()) << "no capture starts inside the card action";
  }
}

// Takes one coordinator through four situations in turn, each building on the state the previous
// one left: live AirPlay video, nothing active, a cable unplugged while active, and an unknown
// availability.
TEST_F(EasyVideoSourceCoordinatorTest, AvailabilityChanges) {
  test::LogCapture logs;
  // AirPlay video is live: nothing changes.
  appState_.setActiveVideoSource(Source::airPlay);
  // Live AirPlay video takes both a frame and a receiving health, so both are set here and both
  // are taken away again for the next step.
  fakes_.airPlay->frame = frame();
  fakes_.airPlay->health = AirPlay::receivingVideo();
  auto before = model_.state();
  coordinator_.handleUSBAvailabilityChanged(Availability::available("iPhone", "iPhone-1", CaptureMediaType::muxed),
                                            "monitor availability changed");
  // Compares the whole view state, so a side effect on an unrelated field would be caught too.
  EXPECT_EQ(model_.state(), before);
  EXPECT_TRUE(fakes_.capture->calls.empty());
  EXPECT_TRUE(airPlayCalls().empty());
  EXPECT_EQ(appState_.activeVideoSource(), Source::airPlay);
  EXPECT_TRUE(logs.has({.tag = "EasyVideoSourceCoordinator",
                        .fields = {{"reason", "active-video-live-waits-for-user"}},
                        .values = {"held"}}));

  // No live video and none active: deferred, then the AirPlay fallback.
  fakes_.airPlay->frame.reset();
  fakes_.airPlay->health = AirPlay::advertising();
  appState_.setActiveVideoSource(Source::none);
  coordinator_.handleUSBAvailabilityChanged(Availability::available("iPhone", "iPhone-1", CaptureMediaType::muxed),
                                            "m");
  EXPECT_TRUE(model_.state().isUSBNativeStartDeferred);
  EXPECT_EQ(appState_.activeVideoSource(), Source::airPlay);

  // Unavailable while the cable is active: the isolation ends once, then the fallback.
  coordinator_.startNativeUSBVideoIfAvailable("USB card");
  fakes_.airPlay->advertising = true;
  airPlayCalls().clear();
  coordinator_.handleUSBAvailabilityChanged(Availability::unavailable("unplugged"), "m");
  main_.runPending();
  EXPECT_FALSE(model_.state().isUSBNativeIsolationActive);
  EXPECT_EQ(appState_.lastVideoFallbackReason(), "unplugged");
  // The fallback ends an isolation as well, so the unplugged path could easily ask twice. A second
  // request would log a second line with this key.
  EXPECT_EQ(logs.countLines({.tag = "EasyUSBIsolation", .keys = {"restartAirPlay"}}), 1u) << "one end request";
  EXPECT_TRUE(logs.has({.tag = "EasyUSBIsolation", .fields = {{"reason", "USB availability unavailable: unplugged"}}}));
  EXPECT_EQ(captureStarts(), 0u);
  coordinator_.handleUSBAvailabilityChanged(Availability::unknown(), "m");
  EXPECT_TRUE(logs.has({.tag = "EasyVideoSourceCoordinator", .values = {"unknown", "switch"}}));
}

// Disconnecting clears the frames, the flags and the capture, then starts AirPlay listening again
// so that a phone can reconnect. The claimed auto-connect attempts go too, which lets the next
// video ask for Bluetooth again.
TEST_F(EasyVideoSourceCoordinatorTest, DisconnectStopsEverythingAndRestartsTheWaitingReceiver) {
  DebugLines debug;
  test::LogCapture logs;
  appState_.setActiveVideoSource(Source::airPlay);
  model_.updateState([](EasyModeViewState& s) {
    // Both fields are given values that differ from a cleared state, otherwise the checks below
    // would pass without any reset.
    s.bluetoothAutoConnectVideoStartAttemptedSources = {"airPlay"};
    s.isUSBNativeStartDeferred = true;
  });
  fakes_.monitor->selected.reset();
  coordinator_.disconnectEasyVideoStream("floating-toolbar-visible");
  EXPECT_EQ(fakes_.stream->clearedFrames, 1);
  EXPECT_EQ(fakes_.airPlay->clearedFrames, 1);
  for (const char* kind : {"Broadcast", "AirPlay"})
    EXPECT_TRUE(logs.has({.tag = "EasyDisconnect",
                          .fields = {{"source", "floating-toolbar-visible"}, {"branch", "no-frame"}},
                          .values = {kind}}))
        << kind;
  EXPECT_TRUE(model_.state().bluetoothAutoConnectVideoStartAttemptedSources.empty());
  EXPECT_FALSE(model_.state().isUSBNativeStartDeferred);
  EXPECT_EQ(fakes_.capture->calls,
            (std::vector<std::string>{"stop Easy disconnect command from floating-toolbar-visible clear"}));
  // Later calls are allowed but not listed. The two indexed reads need the size check to stop the
  // test first when calls are missing.
  ASSERT_GE(airPlayCalls().size(), 2u);
  EXPECT_EQ(airPlayCalls()[0], "stop");
  EXPECT_EQ(airPlayCalls()[1], "start");
  EXPECT_EQ(appState_.activeVideoSource(), Source::airPlay);
  // A search with rfind from position 0 that returns 0 is a prefix test; the rest of the reason is
  // left open.
  EXPECT_EQ(fakes_.hid->calls.back().rfind("gate closed Easy disconnect command; activeSource=airPlay", 0), 0u);
}

// A real capture manager and device monitor over a videotestsrc stand-in named for the phone.
TEST(EasyVideoSourceCoordinatorCable, TheCableCardStartsTheStandInAndItsLiveHealthSelectsIt) {
  auto time = std::make_shared<ManualTimeSource>();
  auto& main = test::keptForTheProcess<ManualQueue>("main", time);
  auto& center = test::keptForTheProcess<NotificationCenter>();
  test::TempDir dir;
  UserDefaults defaults(dir / "defaults.plist");
  AppState appState(center);
  test::EasyCableStandIn cable(main, center);
  auto& capture = cable.capture;
  test::FakeEasyModeServices fakes;
  auto services = cable.services(fakes);
  test::LogCapture logs;
  {
    // The inner block destroys the model before the capture is stopped and the remaining holders
    // are released.
    EasyModeModel model(appState, services, {}, defaults, main);
    auto* coordinator = &model.videoSources();
    model.updateState([](EasyModeViewState& s) { s.isEasyModeVisible = true; });
    appState.setActiveVideoSource(Source::airPlay);

    coordinator->handleVideoSourceCardAction(EasyVideoSourceCardKind::usbNative);
    const std::string cards = "EasyVideoCards";
    EXPECT_TRUE(logs.has({.tag = cards, .fields = {{"branch", "no-selected-device"}}}));

    cable.connectPhone();
    coordinator->handleVideoSourceCardAction(EasyVideoSourceCardKind::usbNative);
    EXPECT_TRUE(logs.has({.tag = cards, .fields = {{"branch", "start-native"}}}));
    EXPECT_EQ(appState.activeVideoSource(), Source::iosScreenCaptureUSB);
    ASSERT_TRUE(appState.runningSources());
    EXPECT_EQ(appState.runningSources()->captureDetails(), capture.get());
    ASSERT_TRUE(appState.activeSource());
    EXPECT_EQ(appState.activeSource()->videoSourceKind(), Source::iosScreenCaptureUSB);
    main.runPending();  // both receivers are quiet: the capture starts at once
    EXPECT_TRUE(logs.has(
        {.tag = "EasyUSBIsolation", .fields = {{"trigger", "USB card"}, {"elapsed", "0.000"}}, .values = {"reached"}}));
    // Taken before the wait, so the handler below gets a real change from an earlier health to
    // live.
    auto previous = capture->streamHealth();
    // The frames come from a running pipeline, which the manual clock does not drive. The queue is
    // run on each try, and both live health and a frame are required because the live state of the
    // page depends on both.
    ASSERT_TRUE(test::waitUntil(
        [&] {
          main.runPending();
          return capture->streamHealth().kind == Cable::Kind::live && capture->currentFrame();
        },
        60s));
    fakes.airPlay->calls.clear();
    // Called by hand with the old and new health. Going live ends the isolation, starts AirPlay
    // listening again and makes the one auto-connect request for the cable.
    coordinator->handleIOSScreenCaptureHealthChanged(previous, capture->streamHealth());
    EXPECT_EQ(appState.activeVideoSource(), Source::iosScreenCaptureUSB);
    EXPECT_FALSE(model.state().isUSBNativeIsolationActive);
    EXPECT_EQ(fakes.airPlay->calls.front(), "start") << "AirPlay waits again in the background";
    EXPECT_TRUE(model.activeVideoIsLive());
    EXPECT_EQ(model.state().bluetoothAutoConnectVideoStartAttemptedSources,
              (std::set<std::string>{"iosScreenCaptureUSB"}));
    EXPECT_EQ(fakes.hid->calls.back(), "autoConnect Cable video path usb-native-became-live");

    // A second choice of the card shows the running capture.
    coordinator->handleVideoSourceCardAction(EasyVideoSourceCardKind::usbNative);
    EXPECT_TRUE(logs.has({.tag = cards, .fields = {{"branch", "show-existing-frame"}, {"health", "live"}}}));
  }
  capture->stopCapture("test end", true);
  appState.setRunningSources(nullptr);
  appState.setActiveSource(nullptr);
  services = {};  // the adapters hold the manager too
  test::waitUntil(
      [&] {
        main.runPending();
        return capture.use_count() == 1;
      },
      60s);
}

// Tapping the overlay acts only when setup is required, and then it opens the guide; a failed
// phase is merely logged. The button in the waiting view opens the setup panel instead.
TEST_F(EasyVideoSourceCoordinatorTest, TheBluetoothEntries) {
  test::LogCapture logs;
  BluetoothAutoConnectOverlayState failed;
  failed.phase = BluetoothAutoConnectOverlayPhase::failed;
  coordinator_.handleBluetoothAutoConnectOverlayTapped(failed);
  EXPECT_TRUE(
      logs.has({.tag = "BluetoothAutoConnectOverlay", .fields = {{"branch", "no-action"}, {"phase", "failed"}}}));
  int guides = 0;
  EasyVideoSourceCoordinator::Panels panels;
  panels.showSetupTutorial = [&] { ++guides; };
  coordinator_.setPanels(panels);
  BluetoothAutoConnectOverlayState setup;
  setup.phase = BluetoothAutoConnectOverlayPhase::setupRequired;
  coordinator_.handleBluetoothAutoConnectOverlayTapped(setup);
  EXPECT_EQ(guides, 1);
  coordinator_.requestBluetoothSetupFromEasy("waiting-state-button");
  // Comparing the whole list also shows that neither overlay tap reached the Bluetooth controller.
  EXPECT_EQ(fakes_.hid->calls, (std::vector<std::string>{"show"})) << "no auto-connect from the button";
}

// An auto-connect attempt belongs to one live session. Entering live claims it, a return to live
// without a reset is refused, and leaving live gives it up.
TEST_F(EasyVideoSourceCoordinatorTest, BroadcastSnapshotDrivesTheGateAndItsAttempt) {
  using Kind = EasyBroadcastUISnapshot::Kind;
  auto snapshot = [](Kind kind) {
    EasyBroadcastUISnapshot s;
    s.kind = kind;
    return s;
  };
  test::LogCapture logs;
  appState_.setActiveVideoSource(Source::broadcast);
  coordinator_.handleBroadcastUISnapshotChanged(snapshot(Kind::connecting), snapshot(Kind::live));
  EXPECT_EQ(model_.state().bluetoothAutoConnectVideoStartAttemptedSources, (std::set<std::string>{"replayKit"}));
  EXPECT_EQ(fakes_.hid->calls.back(), "autoConnect Mobile App video path replaykit-became-live");
  // The gate entry has to be the first call, before the auto-connect request that comes last.
  EXPECT_EQ(fakes_.hid->calls.front().rfind("gate closed Broadcast UI state changed; activeSource=replayKit", 0), 0u);
  // Only the new state is live here, so the earlier claim still stands and the request is refused.
  coordinator_.handleBroadcastUISnapshotChanged(snapshot(Kind::stale), snapshot(Kind::live));
  const std::string autoConnect = "BluetoothAutoConnect";
  EXPECT_TRUE(logs.has(
      {.tag = autoConnect,
       .fields = {
           {"source", "replayKit"}, {"trigger", "replaykit-became-live"}, {"branch", "session-already-attempted"}}}));
  // Leaving live removes the only claimed source, which is why the list of remaining ones is
  // logged as empty.
  coordinator_.handleBroadcastUISnapshotChanged(snapshot(Kind::live), snapshot(Kind::stale));
  EXPECT_TRUE(logs.has({.tag = autoConnect,
                        .fields = {{"source", "replayKit"},
                                   {"reason", "Broadcast left live state to stale"},
                                   {"removed", "true"},
                                   {"remainingSources", ""}}}));
  EXPECT_TRUE(model_.state().bluetoothAutoConnectVideoStartAttemptedSources.empty());
}
