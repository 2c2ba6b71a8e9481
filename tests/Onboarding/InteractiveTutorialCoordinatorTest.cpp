// What the Easy page and its start-up use of the tutorial coordinator: the
// one automatic start per process by the persisted phase, the target frames
// and their text form.
#include <gtest/gtest.h>

#include "Onboarding/InteractiveTutorialCoordinator.h"
#include "Platform/UserDefaults.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

using namespace velmora;
using namespace velmora::test;

namespace {

TEST(InteractiveTutorialCoordinator, StartsAutomaticallyOncePerProcessByThePersistedPhase) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<InteractiveTutorialFlow> flow;
  };
  const Case cases[] = {{std::nullopt, InteractiveTutorialFlow::firstBluetoothSetup},
                        {"fresh", InteractiveTutorialFlow::firstBluetoothSetup},
                        {"something else", InteractiveTutorialFlow::firstBluetoothSetup},
                        {"bluetoothRestartPending", InteractiveTutorialFlow::postBluetoothRestart},
                        {"completed", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(none)"));
    TempDir folder("velmora-tutorial");
    UserDefaults defaults(folder / "defaults.plist");
    if (c.stored) defaults.set("interactiveTutorialPhase", PlistValue(*c.stored));
    InteractiveTutorialCoordinator coordinator(defaults);
    coordinator.startAutomaticallyIfNeeded("EasyModeView deferred appeared");
    EXPECT_TRUE(coordinator.didAutoStartThisProcess());
    EXPECT_EQ(coordinator.requestedFlow(), c.flow);
    // A later call, even after the phase changed, starts nothing new.
    defaults.set("interactiveTutorialPhase", PlistValue("bluetoothRestartPending"));
    coordinator.startAutomaticallyIfNeeded("again");
    EXPECT_EQ(coordinator.requestedFlow(), c.flow);
    EXPECT_FALSE(coordinator.hasActiveStep());
  }
}

TEST(InteractiveTutorialCoordinator, KeepsTheReportedTargetFramesAndIgnoresEventsWithoutAStep) {
  TempDir folder("velmora-tutorial");
  UserDefaults defaults(folder / "defaults.plist");
  InteractiveTutorialCoordinator coordinator(defaults);
  const InteractiveTutorialTargetFrames frames{
      {InteractiveTutorialTarget::easyConnectKeyboard, QRectF(10, 20, 100, 40)},
      {InteractiveTutorialTarget::easySetupMouseControl, QRectF(10, 70, 100, 40)}};
  coordinator.updateSwiftUITargetFrames(frames, "EasyModeView tutorial target preferences");
  EXPECT_EQ(coordinator.targetFrames(), frames);
  LogCapture log;
  coordinator.recordEvent(InteractiveTutorialEvent::targetAction(InteractiveTutorialTarget::easyConnectKeyboard), "test");
  EXPECT_TRUE(log.contains(
      "[InteractiveTutorial] event ignored source=test event=targetAction:easyConnectKeyboard branch=no-active-step"));
}

TEST(InteractiveTutorialCoordinator, RectDescriptionRoundsHalfAwayFromZero) {
  EXPECT_EQ(InteractiveTutorialCoordinator::rectDescription(QRectF(1.5, -2.5, 10.49, 0.5)), "x=2 y=-3 w=10 h=1");
  EXPECT_EQ(InteractiveTutorialCoordinator::rectDescription(QRectF(-0.4, 0, 0, 0)), "x=0 y=0 w=0 h=0");
}

}  // namespace
