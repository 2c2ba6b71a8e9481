// The pairing tutorial's state machine: the state table, its time-outs on
// the manual clock, the phase kept across processes and the Escape filter.
#include <gtest/gtest.h>

#include <QAction>
#include <QDialog>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <functional>

#include "Onboarding/InteractiveTutorialCoordinator.h"
#include "Platform/Queues/ManualQueue.h"
#include "Platform/Queues/NotificationCenter.h"
#include "Platform/Storage/UserDefaults.h"
#include "support/TestSupport.h"

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

using Ev = InteractiveTutorialEvent;
using T = InteractiveTutorialTarget;
using Flow = InteractiveTutorialFlow::FlowID;

// Holds one coordinator with its own defaults file, manual clock and notification center, so tests
// cannot affect each other. Member order matters: the coordinator is built from defaults, main and
// center, which must be declared before it, and the token comes last so that it is destroyed
// before the objects its callback uses.
struct Tutorial {
  explicit Tutorial(std::optional<std::string> phase = std::nullopt) {
    // This body runs after all members are built, so a preset phase takes effect only because the
    // coordinator reads it when the tutorial starts and not when it is constructed.
    if (phase) defaults.set("interactiveTutorialPhase", PlistValue(*phase));
  }
  TempDir folder{"velmora-tutorial"};
  UserDefaults defaults{folder / "defaults.plist"};
  std::shared_ptr<ManualTimeSource> time = std::make_shared<ManualTimeSource>();
  ManualQueue main{"main", time};
  NotificationCenter center;
  InteractiveTutorialCoordinator coordinator{defaults, main, center};
  int notifications = 0;
  // Counts the posts made by this coordinator. The object check makes a post sent on behalf of
  // something else fail the test.
  ObserverToken token = center.addObserver("interactiveTutorialDidChange", [this](const Notification& n) {
    EXPECT_EQ(n.object, &coordinator);
    ++notifications;
  });

  std::optional<Flow> flow() const {
    return coordinator.activeFlow() ? std::optional(coordinator.activeFlow()->id) : std::nullopt;
  }
  // Gives no value when no flow is active, because currentStep() then returns null. Comparing
  // names instead of IDs keeps the table rows and failure messages readable.
  std::optional<std::string> stepName() const {
    const auto* s = coordinator.currentStep();
    return s ? std::optional(toString(s->id)) : std::nullopt;
  }
  void start() { coordinator.startAutomaticallyIfNeeded("EasyModeView deferred appeared"); }
  void event(Ev e) { coordinator.recordEvent(e, "test"); }
  // Walks the first flow, answering each step as it asks, until `step` is current.
  void walkFirstFlowTo(const std::string& step) {
    start();
    // Sends each step the very event it is waiting for. Ten passes are more than the seven steps
    // need, so a step that refuses to advance ends in the check below and not in an endless loop.
    for (int guard = 0; guard < 10 && stepName() && stepName() != step; ++guard)
      event(*coordinator.currentStep()->completion);
    // A failed ASSERT here returns only from this helper. The calling test carries on, so its
    // later checks may fail as well.
    ASSERT_EQ(stepName(), step);
  }
};

TEST(InteractiveTutorialModel, BuiltInFlowsPanelSizesAndNames) {
  const auto& first = InteractiveTutorialFlow::firstBluetoothSetup();
  // The picture first, then input.
  std::vector<std::string> order;
  for (const auto& s : first.steps) order.push_back(toString(s.id));
  EXPECT_EQ(order, (std::vector<std::string>{"welcome", "seeIPhoneScreen", "openKeyboardPanel", "prepareBluetooth",
                                             "chooseIPhone", "macBluetoothSelector", "restartAlert"}));
  // This must be an ASSERT, since the checks below index steps up to 6 and would read past the end
  // of a shorter list.
  ASSERT_EQ(first.steps.size(), 7u);
  const auto& picture = first.steps[1];
  EXPECT_EQ(picture.kind, InteractiveTutorialStepKind::spotlight(T::easyAirPlayCard, "Continue to keyboard setup"));
  EXPECT_EQ(picture.kind.logName(), "spotlight:easyAirPlayCard");
  EXPECT_EQ(picture.title, "See your iPhone's screen");
  EXPECT_EQ(picture.body, "On the iPhone, open Screen Mirroring, choose Velmora and type the PIN Velmora shows here.");
  EXPECT_EQ(diagnosticName(picture.completion), "pictureArrived");
  // Its primary action passes it too; nothing else does, and no other spotlight takes a primary action.
  EXPECT_TRUE(picture.completedBy(Ev{Ev::Kind::pictureArrived}));
  EXPECT_TRUE(picture.completedBy(Ev{Ev::Kind::primaryAction}));
  EXPECT_FALSE(picture.completedBy(Ev::targetAction(T::easyAirPlayCard)));
  EXPECT_FALSE(first.steps[2].completedBy(Ev{Ev::Kind::primaryAction}));
  EXPECT_FALSE(first.steps[2].completedBy(Ev{Ev::Kind::pictureArrived}));
  EXPECT_EQ(first.steps[4].body, "Click Choose iPhone to open the Bluetooth selector.");
  EXPECT_EQ(first.steps[5].bullets.size(), 7u);
  EXPECT_EQ(first.steps[5].bullets[2], "On the iPhone, tap this computer's name under Other Devices.");
  EXPECT_EQ(first.steps[6].timeoutSeconds, 8.0);
  // The last two steps both send a retry back to chooseIPhone, because the selector has to be
  // opened again before a restart dialog can be expected.
  EXPECT_EQ(first.steps[6].retryStepID, InteractiveTutorialStepID::chooseIPhone);
  EXPECT_EQ(first.steps[5].retryStepID, InteractiveTutorialStepID::chooseIPhone);
  EXPECT_EQ(first.steps[0].kind, InteractiveTutorialStepKind::message("Let's do it"));
  EXPECT_EQ(interactiveTutorialStepIDFromRawValue("seeIPhoneScreen"), InteractiveTutorialStepID::seeIPhoneScreen);
  EXPECT_EQ(interactiveTutorialTargetFromRawValue("easyAirPlayCard"), T::easyAirPlayCard);
  const auto& second = InteractiveTutorialFlow::postBluetoothRestart();
  ASSERT_EQ(second.steps.size(), 2u);
  EXPECT_EQ(second.steps[1].kind.logName(), "spotlight:easySetupMouseControl");
  EXPECT_NE(first, second);

  // The panel size rules, first match wins.
  InteractiveTutorialStep step = first.steps[5];
  // Works on a copy, so the shared built-in flow stays unchanged. With media set, this step takes
  // the largest size, 400 by 700.
  step.media = InteractiveTutorialMedia{};
  EXPECT_EQ(step.systemInstructionPanelSize(), QSizeF(400, 700));
  EXPECT_EQ(first.steps[6].systemInstructionPanelSize(), QSizeF(380, 500));
  step = first.steps[0];
  step.id = InteractiveTutorialStepID::welcome;
  // Four bullets still fit the small panel and the fifth moves it to 380 by 500. Adding media to
  // the same five bullets then raises the height to 560.
  step.bullets = {"a", "b", "c", "d"};
  EXPECT_EQ(step.systemInstructionPanelSize(), QSizeF(340, 430));
  step.bullets.push_back("e");
  EXPECT_EQ(step.systemInstructionPanelSize(), QSizeF(380, 500));
  step.media = InteractiveTutorialMedia{};
  EXPECT_EQ(step.systemInstructionPanelSize(), QSizeF(380, 560));

  EXPECT_EQ(Ev::targetAction(T::easySetupMouseControl).diagnosticName(), "targetAction:easySetupMouseControl");
  EXPECT_EQ(diagnosticName(std::nullopt), "none");
  EXPECT_FALSE(completionMatches(std::nullopt, Ev{Ev::Kind::primaryAction}));
  // Pressing the prepare button is a different event from Bluetooth being prepared, so one must
  // not satisfy the other. The next check shows that two target actions match only when their
  // targets agree.
  EXPECT_FALSE(completionMatches(Ev{Ev::Kind::bluetoothPrepared}, Ev::targetAction(T::bluetoothPrepareButton)));
  EXPECT_FALSE(completionMatches(Ev::targetAction(T::easyConnectKeyboard), Ev::targetAction(T::easySetupMouseControl)));

  EXPECT_EQ(interactiveTutorialStepIDFromRawValue("restartAlert"), InteractiveTutorialStepID::restartAlert);
  // Raw values are case-sensitive: a capital E is enough to give no target.
  EXPECT_EQ(interactiveTutorialTargetFromRawValue("EasyConnectKeyboard"), std::nullopt);
  EXPECT_EQ(interactiveTutorialFlowIDFromRawValue("postBluetoothRestart"), Flow::postBluetoothRestart);
  // A missing, empty or unrecognised stored value falls back to fresh, so a damaged setting shows
  // the tutorial again and does not stop it from starting.
  const std::pair<std::optional<std::string>, InteractiveTutorialPhase> phases[] = {
      {"completed", InteractiveTutorialPhase::completed},
      {"bluetoothRestartPending", InteractiveTutorialPhase::bluetoothRestartPending},
      {std::nullopt, InteractiveTutorialPhase::fresh},
      {"", InteractiveTutorialPhase::fresh},
      {"Completed", InteractiveTutorialPhase::fresh}};
  for (const auto& [stored, phase] : phases) EXPECT_EQ(interactiveTutorialPhaseFromStored(stored), phase);

  InteractiveTutorialTargetFrames merged{{T::easyConnectKeyboard, QRectF(0, 0, 1, 1)}};
  // When both maps hold the same target, the incoming frame replaces the one already merged.
  InteractiveTutorialTargetPreferenceKey::reduce(merged, {{T::easyConnectKeyboard, QRectF(5, 5, 2, 2)}});
  EXPECT_EQ(merged.at(T::easyConnectKeyboard), QRectF(5, 5, 2, 2));
}

TEST(InteractiveTutorialModel, RectDescription) {
  // Each number is rounded to the nearest integer with halves going away from zero: 10.5 gives 11,
  // -0.5 gives -1 and -2.5 gives -3, while 0.49 gives 0. Values that are not finite are printed as
  // words.
  const std::pair<QRectF, std::string> cases[] = {
      {QRectF(10.5, 20.4, 100, 44.6), "x=11,y=20,w=100,h=45"},
      {QRectF(), "x=0,y=0,w=0,h=0"},
      {QRectF(-0.5, -2.5, 0.49, 1.5), "x=-1,y=-3,w=0,h=2"},
      {QRectF(std::nan(""), 0, INFINITY, -INFINITY), "x=nan,y=0,w=inf,h=-inf"}};
  for (const auto& [rect, text] : cases) EXPECT_EQ(InteractiveTutorialCoordinator::rectDescription(rect), text);
}

// One row of the state table: a phase, what happens, where it ends.
struct Row {
  const char* name;
  std::optional<std::string> phase;
  std::function<void(Tutorial&)> act;
  std::optional<Flow> flow;
  std::optional<std::string> step;
  bool failed = false;
  // Left empty, this means the stored phase must still equal the starting one. Rows set it only
  // when the phase is expected to change.
  std::optional<std::string> storedPhase = std::nullopt;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Row. Without it a failing row would be printed as raw bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class InteractiveTutorialStateTable : public ::testing::TestWithParam<Row> {};

// Runs the row's action on a new Tutorial, then checks the flow, step, failure, Escape monitor and
// stored phase together, so each row also proves that nothing else moved.
TEST_P(InteractiveTutorialStateTable, EndsWhereTheTableSays) {
  const Row& row = GetParam();
  Tutorial t(row.phase);
  row.act(t);
  EXPECT_EQ(t.flow(), row.flow);
  EXPECT_EQ(t.stepName(), row.step);
  EXPECT_EQ(t.coordinator.failureMessage().has_value(), row.failed);
  // The monitor must be installed exactly while a flow is active. If it outlived the flow, Escape
  // would stay captured from the rest of the application.
  EXPECT_EQ(t.coordinator.isEscapeMonitorInstalled(), row.flow.has_value());
  if (!row.flow) {
    EXPECT_EQ(t.coordinator.activeStepIndex(), 0);
  }
  EXPECT_EQ(t.defaults.stringForKey("interactiveTutorialPhase"), row.storedPhase ? row.storedPhase : row.phase);
}

const auto noop = [](Tutorial&) {};
// The time-out is armed on entering restartAlert, and advancing by exactly 8 seconds is enough to
// fire it. The step stays current, now with a failure message.
const auto timedOut = [](Tutorial& t) {
  t.walkFirstFlowTo("restartAlert");
  t.time->advance(8s);
};

INSTANTIATE_TEST_SUITE_P(
    Rows, InteractiveTutorialStateTable,
    ::testing::Values(
        Row{"freshStartsFirstFlow", std::nullopt, [](Tutorial& t) { t.start(); }, Flow::firstBluetoothSetup, "welcome"},
        Row{"pendingStartsSecondFlow", "bluetoothRestartPending", [](Tutorial& t) { t.start(); },
            Flow::postBluetoothRestart, "postBluetoothRestart"},
        Row{"completedStartsNothing", "completed", [](Tutorial& t) { t.start(); }, std::nullopt, std::nullopt},
        Row{"onlyFirstStartCounts", "completed",
            [](Tutorial& t) {
              // This start launches nothing, yet it uses up the single automatic attempt. The
              // second one is ignored even though the phase is by then fresh, which would
              // otherwise open the first flow.
              t.start();
              t.defaults.set("interactiveTutorialPhase", PlistValue("fresh"));
              t.start();
            },
            std::nullopt, std::nullopt, false, "fresh"},
        Row{"idleIgnoresEvents", std::nullopt, [](Tutorial& t) { t.event(Ev{Ev::Kind::primaryAction}); }, std::nullopt,
            std::nullopt},
        Row{"welcomeLeadsToThePicture", std::nullopt, [](Tutorial& t) { t.walkFirstFlowTo("seeIPhoneScreen"); },
            Flow::firstBluetoothSetup, "seeIPhoneScreen"},
        Row{"pictureStepWaitsForThePicture", std::nullopt,
            [](Tutorial& t) {
              t.walkFirstFlowTo("seeIPhoneScreen");
              // Neither press passes the step, not even one on the card it highlights. It waits
              // for the picture or for the primary action.
              t.event(Ev::targetAction(T::easyConnectKeyboard));
              t.event(Ev::targetAction(T::easyAirPlayCard));
            },
            Flow::firstBluetoothSetup, "seeIPhoneScreen"},
        Row{"pictureArrivalGoesOnToKeyboard", std::nullopt,
            [](Tutorial& t) {
              t.walkFirstFlowTo("seeIPhoneScreen");
              t.event(Ev{Ev::Kind::pictureArrived});
            },
            Flow::firstBluetoothSetup, "openKeyboardPanel"},
        Row{"continueGoesOnToKeyboard", std::nullopt,
            [](Tutorial& t) {
              t.walkFirstFlowTo("seeIPhoneScreen");
              t.event(Ev{Ev::Kind::primaryAction});
            },
            Flow::firstBluetoothSetup, "openKeyboardPanel"},
        Row{"panelCloseOnPictureStepStays", std::nullopt,
            [](Tutorial& t) {
              t.walkFirstFlowTo("seeIPhoneScreen");
              t.coordinator.returnToOpenKeyboardPanelIfBluetoothPanelClosed(false, "test");
            },
            Flow::firstBluetoothSetup, "seeIPhoneScreen"},
        Row{"walksToRestartAlert", std::nullopt, [](Tutorial& t) { t.walkFirstFlowTo("restartAlert"); }, Flow::firstBluetoothSetup,
            "restartAlert"},
        Row{"prepareButtonDoesNotPrepare", std::nullopt,
            [](Tutorial& t) {
              t.walkFirstFlowTo("prepareBluetooth");
              // Neither pressing the button nor already having a saved device counts as prepared,
              // so the step stays where it is.
              t.event(Ev::targetAction(T::bluetoothPrepareButton));
              t.event(Ev{Ev::Kind::savedBluetoothDevicePresent});
            },
            Flow::firstBluetoothSetup, "prepareBluetooth"},
        Row{"restartAlertEndsFirstFlow", std::nullopt,
            [](Tutorial& t) {
              t.walkFirstFlowTo("restartAlert");
              t.event(Ev{Ev::Kind::firstPairingRestartAlertShown});
            },
            std::nullopt, std::nullopt},
        Row{"timeoutFails", std::nullopt, timedOut, Flow::firstBluetoothSetup, "restartAlert", true},
        Row{"lateAlertStillEnds", std::nullopt,
            [](Tutorial& t) {
              timedOut(t);
              // A time-out does not close the step, so the event it was waiting for still
              // completes the flow when it comes late.
              t.event(Ev{Ev::Kind::firstPairingRestartAlertShown});
            },
            std::nullopt, std::nullopt},
        Row{"retryAfterTimeoutGoesToChoose", std::nullopt,
            [](Tutorial& t) {
              timedOut(t);
              // The row leaves failed at false, so the retry must clear the message as well as
              // move to the step's retry target.
              t.coordinator.retryCurrentFailure("widget overlay retry");
            },
            Flow::firstBluetoothSetup, "chooseIPhone"},
        Row{"retryOnSelectorGoesToChoose", std::nullopt,
            [](Tutorial& t) {
              t.walkFirstFlowTo("macBluetoothSelector");
              // A retry does not need a failure first: here no time-out has fired and the selector
              // step still goes back to chooseIPhone.
              t.coordinator.retryCurrentFailure("test");
            },
            Flow::firstBluetoothSetup, "chooseIPhone"},
        Row{"retryWithoutRetryStepStays", std::nullopt,
            [](Tutorial& t) {
              t.walkFirstFlowTo("openKeyboardPanel");
              t.coordinator.retryCurrentFailure("test");
            },
            Flow::firstBluetoothSetup, "openKeyboardPanel"},
        Row{"panelCloseReturns", std::nullopt,
            [](Tutorial& t) {
              timedOut(t);
              // Closing the panel from the failed last step goes back three steps further than a
              // retry would, to the one that opens the panel, and drops the failure message.
              t.coordinator.returnToOpenKeyboardPanelIfBluetoothPanelClosed(false, "Bluetooth HID panel close button");
            },
            Flow::firstBluetoothSetup, "openKeyboardPanel"},
        Row{"panelCloseWhileConnectedStays", std::nullopt,
            [](Tutorial& t) {
              t.walkFirstFlowTo("chooseIPhone");
              // The same call with true changes nothing, so a panel closed after a connection does
              // not send the user back.
              t.coordinator.returnToOpenKeyboardPanelIfBluetoothPanelClosed(true, "test");
            },
            Flow::firstBluetoothSetup, "chooseIPhone"},
        Row{"panelCloseOnWelcomeStays", std::nullopt,
            [](Tutorial& t) {
              t.start();
              t.coordinator.returnToOpenKeyboardPanelIfBluetoothPanelClosed(false, "test");
            },
            Flow::firstBluetoothSetup, "welcome"},
        Row{"panelCloseInSecondFlowStays", "bluetoothRestartPending",
            [](Tutorial& t) {
              t.start();
              t.coordinator.returnToOpenKeyboardPanelIfBluetoothPanelClosed(false, "test");
            },
            Flow::postBluetoothRestart, "postBluetoothRestart"},
        Row{"secondFlowCompletes", "bluetoothRestartPending",
            [](Tutorial& t) {
              t.start();
              t.event(Ev{Ev::Kind::primaryAction});
              // The first event only moves to the second step. This one finishes the flow, and
              // finishing is what stores completed.
              t.event(Ev::targetAction(T::easySetupMouseControl));
            },
            std::nullopt, std::nullopt, false, "completed"},
        Row{"escapeEndsWithoutPhase", "bluetoothRestartPending",
            [](Tutorial& t) {
              t.start();
              // Escape closes the flow but leaves bluetoothRestartPending stored, so unlike
              // completing it, this does not mark the tutorial as done.
              t.coordinator.dismissActiveTutorialFromEscape("test");
            },
            std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Each of these makes the armed 8-second time-out stale.
TEST(InteractiveTutorialCoordinator, PendingTimeoutGoesStale) {
  // Every action runs 5 seconds after the time-out was armed, when 3 seconds of it remain. A
  // callback that is not invalidated would therefore fire during the 4-second advance that
  // follows.
  const std::pair<const char*, std::function<void(Tutorial&)>> cases[] = {
      {"retry",
       [](Tutorial& t) {
         // The retry goes to chooseIPhone and the two events walk back to restartAlert. That arms
         // a new time-out at second 5, due at second 13.
         t.coordinator.retryCurrentFailure("test");
         t.event(Ev::targetAction(T::bluetoothChooseIPhoneButton));
         t.event(Ev{Ev::Kind::bluetoothSelectorAccepted});  // re-armed, from now
       }},
      {"panel close",
       [](Tutorial& t) { t.coordinator.returnToOpenKeyboardPanelIfBluetoothPanelClosed(false, "test"); }},
      {"escape", [](Tutorial& t) { t.coordinator.dismissActiveTutorialFromEscape("test"); }},
      {"flow end", [](Tutorial& t) { t.event(Ev{Ev::Kind::firstPairingRestartAlertShown}); }}};
  for (const auto& [name, act] : cases) {
    SCOPED_TRACE(name);
    Tutorial t;
    t.walkFirstFlowTo("restartAlert");
    t.time->advance(5s);
    act(t);
    const auto before = t.stepName();
    // The clock now stands at 5 + 4 = 9 seconds, after the old deadline of 8 and before the new
    // one of 13.
    t.time->advance(4s);  // past the first deadline, short of a re-armed one
    EXPECT_FALSE(t.coordinator.failureMessage());
    EXPECT_EQ(t.stepName(), before);
  }
  // The re-armed one still fires on its own deadline.
  Tutorial t;
  t.walkFirstFlowTo("restartAlert");
  t.time->advance(5s);
  t.coordinator.retryCurrentFailure("test");
  t.event(Ev::targetAction(T::bluetoothChooseIPhoneButton));
  t.event(Ev{Ev::Kind::bluetoothSelectorAccepted});
  // Brings the clock to 5 + 8 = 13 seconds, exactly the deadline of the re-armed time-out.
  t.time->advance(8s);
  EXPECT_EQ(
      t.coordinator.failureMessage(),
      "No restart dialog appeared. Press Retry step, select the iPhone again, and keep Bluetooth Settings open on "
      "the iPhone.");
}

TEST(InteractiveTutorialCoordinator, PublishesOncePerChangeAndFramesOnlyWhenTheyMove) {
  Tutorial t;
  // Watches the Qt signal separately from the notifications, because the two have different rules:
  // an event that does not match posts a notification but leaves the step index alone.
  QSignalSpy stepChanges(&t.coordinator, &InteractiveTutorialCoordinator::activeStepIndexChanged);
  t.start();
  EXPECT_EQ(t.notifications, 1);
  t.event(Ev{Ev::Kind::bluetoothPrepared});  // mismatch: published, no step change
  EXPECT_EQ(t.notifications, 2);
  t.event(Ev{Ev::Kind::primaryAction});
  t.event(Ev{Ev::Kind::primaryAction});
  EXPECT_EQ(t.notifications, 4);
  // Only the two primary actions count here. Starting the flow leaves the index at 0 and emits
  // nothing.
  EXPECT_EQ(stepChanges.count(), 2);

  const InteractiveTutorialTargetFrames frames{{T::easyConnectKeyboard, QRectF(10, 20, 100, 40)}};
  t.coordinator.updateWidgetTargetFrames(frames, "EasyModeView tutorial target preferences");
  // Identical frames are dropped, so two calls add one notification. This keeps repeated layout
  // passes from causing needless updates.
  t.coordinator.updateWidgetTargetFrames(frames, "EasyModeView tutorial target preferences");
  EXPECT_EQ(t.notifications, 5);
  // There is no tolerance for small moves: a shift of 0.01 point is enough to publish.
  t.coordinator.updateWidgetTargetFrames({{T::easyConnectKeyboard, QRectF(10, 20.01, 100, 40)}}, "moved");
  EXPECT_EQ(t.notifications, 6);
  EXPECT_EQ(t.stepName(), "openKeyboardPanel");
  EXPECT_FALSE(t.coordinator.isWaitingForFirstPairingRestartAlert());
}

// The phase a first process writes is what the next one starts from.
TEST(InteractiveTutorialCoordinator, PhaseCarriesAcrossProcesses) {
  TempDir folder("velmora-tutorial-phase");
  const auto file = folder / "defaults.plist";
  // Reads the file with Python's plistlib and not with UserDefaults, so the check does not depend
  // on the code that wrote it. A missing key is printed as a dash.
  auto storedPhase = [&] {
    const auto r = runCommand({python(), "-c",
                               "import plistlib, sys\nprint(plistlib.load(open(sys.argv[1], 'rb')).get("
                               "'interactiveTutorialPhase', '-'))",
                               file.string()});
    EXPECT_EQ(r.exitCode, 0);
    return r.out.substr(0, r.out.find('\n'));
  };
  ManualQueue main;
  NotificationCenter center;
  {
    // The inner block stands in for one process. Leaving it destroys the coordinator and the
    // defaults, so the next block can learn the phase only from the file.
    UserDefaults defaults(file);
    InteractiveTutorialCoordinator first(defaults, main, center);
    first.startAutomaticallyIfNeeded("first launch");
    ASSERT_EQ(first.activeFlow()->id, Flow::firstBluetoothSetup);
    // The phase is stored directly while the first flow is still active, so the second launch does
    // not depend on that flow having been finished.
    first.setPersistedPhase(InteractiveTutorialPhase::bluetoothRestartPending, "Bluetooth first pairing restart alert");
  }
  EXPECT_EQ(storedPhase(), "bluetoothRestartPending");
  {
    UserDefaults defaults(file);
    InteractiveTutorialCoordinator second(defaults, main, center);
    second.startAutomaticallyIfNeeded("second launch");
    ASSERT_TRUE(second.activeFlow());
    EXPECT_EQ(second.activeFlow()->id, Flow::postBluetoothRestart);
    second.recordEvent(Ev{Ev::Kind::primaryAction}, "test");
    second.recordEvent(Ev::targetAction(T::easySetupMouseControl), "test");
  }
  EXPECT_EQ(storedPhase(), "completed");
}

TEST(InteractiveTutorialCoordinator, EscapeIsSwallowedWhileAFlowRuns) {
  Tutorial t;
  QDialog dialog;
  auto* field = new QLineEdit(&dialog);
  (new QVBoxLayout(&dialog))->addWidget(field);
  int shortcutFired = 0;
  // Acts as a detector: the action fires if Escape gets through to the dialog's shortcuts.
  auto* action = new QAction(&dialog);
  action->setShortcut(Qt::Key_Escape);
  QObject::connect(action, &QAction::triggered, [&] { ++shortcutFired; });
  dialog.addAction(action);
  dialog.show();
  field->setFocus();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  t.start();
  ASSERT_TRUE(t.coordinator.isEscapeMonitorInstalled());

  QTest::keyClick(field, Qt::Key_A);  // other keys pass
  EXPECT_EQ(field->text(), "a");
  QTest::keyClick(field, Qt::Key_Escape);
  EXPECT_EQ(t.flow(), std::nullopt);
  EXPECT_FALSE(t.coordinator.isEscapeMonitorInstalled());
  EXPECT_EQ(shortcutFired, 0);
  // QDialog closes on Escape by default, so a dialog that is still visible shows that the key was
  // consumed and did more than miss the shortcut.
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(t.defaults.stringForKey("interactiveTutorialPhase"), std::nullopt);

  // With no flow the key is the window's again.
  QTest::keyClick(field, Qt::Key_Escape);
  // The same key press now reaches the action, which also proves that the earlier count of 0 was
  // the monitor's doing and not a shortcut that could not fire.
  EXPECT_EQ(shortcutFired, 1);
}

}  // namespace
