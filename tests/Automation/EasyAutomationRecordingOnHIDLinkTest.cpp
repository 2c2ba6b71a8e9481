// The recorder fed by the HID controller's own observations on a live
// loopback link.
#include <gtest/gtest.h>

#include "Automation/EasyAutomationRecorder.h"
#include "Automation/EasyAutomationReplayEngine.h"
#include "AutomationFixtures.h"
#include "Bluetooth/BluetoothPairingNotifications.h"
#include "Bluetooth/HIDLinkFixtures.h"

using namespace velmora;
using namespace velmora::test;
using namespace velmora::test::hid;
using namespace std::chrono_literals;

namespace {

// Key code of the one key these tests press by hand; it reaches the phone, and the recording, as
// usage 0x04.
constexpr std::uint32_t keyA = 38;

// Joins a live loopback link to a recorder through the notification center. A test drives the
// controller, the observer passes on what the controller reports about its own input, and the
// result is read from the saved manifest or from the phone's interrupt end.
class RecordingOnHIDLink : public HIDLink {
 public:
  void SetUp() override {
    HIDLink::SetUp();
    connectLive(control, interrupt, easyWindow);
    // Easy mode hands each observation to the recorder.
    token = center.addObserver(NotificationName::easyAutomationInputObserved, [this](const Notification& n) {
      // Observations made before start or after stop are dropped here, so a replay after stop adds
      // nothing to the recording.
      if (recorder.isRecording()) recorder.recordInputNotification(n, std::nullopt, EasyAgentStatusSnapshot{});
    });
  }

  // Must stay ahead of dataHome, which reads its path while being constructed, and both ahead of
  // the recorder, so the variable is set before the recorder exists.
  TempDir home{"velmora-automation-home"};
  ScopedEnvironment dataHome{"XDG_DATA_HOME", home.path().string()};
  // Event times follow the injected clock.
  EasyAutomationRecorder recorder{
      {.wallClock =
           [this] {
             // A fixed start plus the time elapsed on the injected clock. The monotonic clock adds
             // the same elapsed time, so advance(120ms) moves both by exactly 120 ms.
             return std::chrono::system_clock::from_time_t(1797336000) +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(time->now() - TimePoint{});
           },
       .monotonicClock =
           [this] {
             return std::chrono::steady_clock::time_point{} +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(time->now() - TimePoint{});
           }}};
  // Declared after the recorder and so destroyed before it, while the object its callback uses
  // still exists.
  ObserverToken token;
  PhoneEnd control, interrupt;
};

}  // namespace

TEST_F(RecordingOnHIDLink, TheAutomaticUnlockTypesNothingIntoTheRecording) {
  recorder.start(std::nullopt, EasyAgentStatusSnapshot{}, "automation-toolbar");
  controller->handleDesktopInputEvent(DesktopInputEvent::key(EK::keyDown, keyA, easyWindow));
  pump();
  controller->handleDesktopInputEvent(DesktopInputEvent::key(EK::keyUp, keyA, easyWindow));
  pump();
  // Discards the reports of the hand-typed key, so that typed holds only what the unlock sends.
  interrupt.drain();

  ASSERT_EQ(controller->performEasyAutoUnlock("2580", "test").logName(), "started");
  std::vector<Bytes8> typed;
  for (int ms = 0; ms < 6000; ms += 10) {
    advance(10ms);
    for (auto& r : interrupt.drain()) typed.push_back(r);
  }
  // The phone got the passcode: "2" is usage 0x1F.
  const Bytes8 two{0xA1, 0x01, 0, 0, 0x1F, 0, 0, 0, 0, 0, 0};
  // Without this check the search below would also pass if the unlock had sent nothing at all.
  EXPECT_NE(std::find(typed.begin(), typed.end(), two), typed.end());
  recorder.stop(std::nullopt, EasyAgentStatusSnapshot{}, "automation-toolbar");
  ASSERT_EQ(recorder.statusText(), "Saved");

  const auto manifest = nlohmann::json::parse(readFile(*recorder.lastSavedURL()));
  std::vector<std::string> keyEvents;
  for (const auto& e : manifest["events"])
    if (e["kind"] != "recording")
      keyEvents.push_back(e["phase"].get<std::string>() + " " + e["input"]["details"]["keys"].get<std::string>());
  EXPECT_EQ(keyEvents, (std::vector<std::string>{"keyPress [0x04]", "keyRelease []"}));
  // Neither the passcode's usages nor its Return appear anywhere in the file.
  const std::string raw = readFile(*recorder.lastSavedURL());
  // The usages of 2, 5, 8, 0 and Return, searched for in the raw text so that a leak in any field
  // is found.
  for (const char* usage : {"0x1F", "0x22", "0x25", "0x27", "0x28"})
    EXPECT_EQ(raw.find(usage), std::string::npos) << usage;
}

TEST_F(RecordingOnHIDLink, AReplaySendsTheRecordedReportsAgain) {
  recorder.start(std::nullopt, EasyAgentStatusSnapshot{}, "automation-toolbar");
  auto key = [&](EK kind) {
    controller->handleDesktopInputEvent(DesktopInputEvent::key(kind, keyA, easyWindow));
    pump();
  };
  advance(100ms);
  key(EK::keyDown);
  advance(120ms);
  key(EK::keyUp);
  advance(200ms);
  controller->sendConsumerControlCommand(2, "Home");
  pump();
  // Stopping sooner would leave the release out of the recording, and the count below would not
  // reach four.
  advance(500ms);  // its release goes out on its own timer
  recorder.stop(std::nullopt, EasyAgentStatusSnapshot{}, "automation-toolbar");
  const std::vector<Bytes8> recorded = interrupt.drain();
  // Key down, key up, consumer press and consumer release.
  ASSERT_EQ(recorded.size(), 4u);

  auto engine = EasyAutomationReplayEngine::make({.mainQueue = &main});
  engine->refreshSessions("test");
  ASSERT_EQ(engine->sessions().size(), 1u);
  EXPECT_EQ(engine->sessions()[0].replayableEventCount, 4);
  engine->play(engine->sessions()[0], false, controller.get());
  std::vector<Bytes8> replayed;
  // Bounded at 100 steps of 10 ms, so a replay that never ends fails the "Done" check instead of
  // hanging.
  for (int ms = 0; ms < 1000 && engine->isReplaying(); ms += 10) {
    advance(10ms);
    for (auto& r : interrupt.drain()) replayed.push_back(r);
  }
  EXPECT_EQ(engine->statusText(), "Done");
  EXPECT_EQ(replayed, recorded);
}
