// Choose iPhone…, the pairing that happens while the selector is open and
// the restart that a first pairing asks for, with a scripted selector.
#include <gtest/gtest.h>

#include <QProcess>
#include <any>
#include <fstream>

#include "Bluetooth/BluetoothPairingNotifications.h"
#include "Bluetooth/BluetoothPairingPrompt.h"
#include "Bluetooth/FirstPairingRelaunch.h"
#include "HIDLinkFixtures.h"

using namespace velmora;
using namespace velmora::test::hid;
using velmora::test::readFile;
using velmora::test::TempDir;
using velmora::test::waitUntil;

namespace {

// Stands in for the device selector sheet and ends when the test says so. The completion is kept
// just when beginResult is 0, so a sheet that refuses to open leaves didEnd as it was.
struct ScriptedSelector final : BluetoothDeviceSelector {
  std::string title;
  DidEnd didEnd;
  int beginResult = 0;
  void setTitle(const std::string& t) override { title = t; }
  int beginSheet(DidEnd d) override {
    if (beginResult == 0) didEnd = std::move(d);
    return beginResult;
  }
  void end(int code, std::optional<std::vector<Device>> results = std::nullopt) {
    // didEnd is emptied before the stored completion runs, so a handler that begins a new sheet
    // keeps its new completion, and a filled didEnd means that a sheet is waiting to be ended.
    std::exchange(didEnd, nullptr)(code, results);
  }
};

// Answers the restart alert at once with a preset response. The tutorial phase is read inside
// runModal(), which shows what was already stored while the alert was up; defaults has to be set
// before that.
struct RecordingAlert final : BluetoothRestartAlert {
  // As with AppKit's alerts, button answers count from 1000, so 1001 is the second button,
  // "Later".
  int response = 1001;
  std::vector<std::string> buttons;
  std::optional<std::string> phaseWhenShown;
  UserDefaults* defaults = nullptr;
  int shown = 0;
  int runModal(const std::string&, const std::string&, const std::vector<std::string>& b) override {
    ++shown;
    buttons = b;
    phaseWhenShown = defaults->stringForKey("interactiveTutorialPhase");
    return response;
  }
};

class PairingFlow : public HIDLink {
 protected:
  // The base class builds the runtime and a plain controller first; that controller is then
  // replaced by one whose relaunch and terminate hooks just count. Without the hooks a restart
  // could act on the test process itself, and they have to be in the environment before the
  // controller is constructed from it.
  void SetUp() override {
    HIDLink::SetUp();
    auto environment = BluetoothHIDPanelController::Environment{.runtime = runtime,
                                                                .defaults = defaults.get(),
                                                                .mainQueue = &main,
                                                                .time = time,
                                                                .tutorial = &tutorial,
                                                                .center = &center};
    environment.relaunch = [this]() -> std::expected<void, std::string> {
      ++relaunches;
      return {};
    };
    environment.terminate = [this] { ++terminations; };
    controller = std::make_unique<BluetoothHIDPanelController>(environment);
    // Each request hands out the same selector object, so selectorsMade counts the requests, and
    // clearing available makes the factory return null.
    selectorFlow().setFactory([this]() -> std::shared_ptr<BluetoothDeviceSelector> {
      ++selectorsMade;
      return available ? selector : nullptr;
    });
    alert.defaults = defaults.get();
    controller->setRestartAlert(&alert);
    // pairDuringSelector() speaks to the controller only through center, so the observers have to
    // be in place before a test posts.
    controller->connection().preparation.installPairingNotificationObservers();
  }
  BluetoothDeviceSelectorFlow& selectorFlow() { return controller->connection().selectorFlow; }
  // Presses the button and runs what that queued on main; a filled didEnd then proves that the
  // sheet was begun. A failed ASSERT leaves this helper but not the test that called it.
  void open() {
    selectorFlow().connectTapped();
    main.runPending();
    ASSERT_TRUE(selector->didEnd);
    EXPECT_TRUE(selectorFlow().isOpen());
  }
  void pairDuringSelector() {
    // The values are wrapped in std::string because userInfo holds std::any, and a cast to
    // std::string fails on a bare const char*.
    center.post(NotificationName::easyBluetoothPairingCompleted, nullptr,
                {{"address", std::string(phoneAddress)}, {"name", std::string("Test iPhone")}});
  }
  bool connectStarted() const { return logged("[Connect] Starting connect attempt"); }

  std::shared_ptr<ScriptedSelector> selector = std::make_shared<ScriptedSelector>();
  RecordingAlert alert;
  bool available = true;
  int selectorsMade = 0, relaunches = 0, terminations = 0;
};

}  // namespace

TEST_F(PairingFlow, AFirstPairingChosenInTheSelectorAsksForARestartAndConnectsNothing) {
  prepare();
  struct Case {
    const char* chosen;
    int response;
  };
  int round = 0;
  // Both entries name the same phone, once in lower case with dashes and once as the notification
  // wrote it, so the match between the choice and the fresh pairing must not depend on the written
  // form.
  for (auto c : {Case{"aa-bb-cc-dd-ee-ff", 1001}, Case{"AA:BB:CC:DD:EE:FF", 1000}}) {
    SCOPED_TRACE(c.chosen);
    ++round;
    // The first round leaves the phase set; without the removal the second round would pass on
    // that old value.
    defaults->removeObject("interactiveTutorialPhase");
    alert.response = c.response;
    open();
    pairDuringSelector();
    EXPECT_EQ(controller->panel().statusText, "Pairing complete");
    selector->end(BluetoothDeviceSelector::successCode,
                  std::vector<BluetoothDeviceSelector::Device>{{c.chosen, "Test iPhone"}});
    pump();
    // The count runs on across rounds, so being equal to round means exactly one alert for each
    // choice.
    EXPECT_EQ(alert.shown, round);
    EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Restart Velmora", "Later"}));
    // The value seen from inside the alert proves that the phase is stored before the user
    // answers; the next check shows that neither answer clears it.
    EXPECT_EQ(alert.phaseWhenShown, "bluetoothRestartPending");
    EXPECT_EQ(defaults->stringForKey("interactiveTutorialPhase"), "bluetoothRestartPending");
    EXPECT_EQ(controller->panel().statusText, "Restart required");
    // The saved address has the colon form even in the first round, where the selector returned
    // dashes.
    EXPECT_EQ(defaults->stringForKey("savedDeviceAddress"), phoneAddress);
    EXPECT_FALSE(connectStarted());
  }
  // "Later" relaunched nothing; "Restart Velmora" relaunched and quit.
  EXPECT_EQ(relaunches, 1);
  EXPECT_EQ(terminations, 1);
}

TEST_F(PairingFlow, ClosingWithoutAChoiceAfterAPairingConnectsTheCapturedPhone) {
  // The listeners must exist before the controller opens a channel, since a connect to a missing
  // socket file fails.
  phone.serve();
  prepare();
  open();
  pairDuringSelector();
  // Code 0 without results is a dismissed sheet, so the address can come only from the
  // notification posted while it was open.
  selector->end(0);
  // Looked at before pump() lets queued work and socket events move the panel on.
  EXPECT_EQ(controller->panel().statusText, "Pairing captured");
  EXPECT_EQ(controller->panel().instruction,
            "Pairing was captured from the Bluetooth callback. Velmora is opening the HID connection now.");
  pump();
  PhoneEnd control = phone.accept(17);
  EXPECT_GE(control.fd, 0);
  EXPECT_TRUE(logged("[Pairing] connect readiness source=selector-ended-saved-device"));
  EXPECT_EQ(alert.shown, 0);
}

TEST_F(PairingFlow, ChoosingAPhonePairedEarlierConnectsIt) {
  phone.serve();
  save("11:22:33:44:55:66");  // forgotten when the selector opens
  prepare();
  open();
  EXPECT_EQ(selector->title, "Choose your iPhone");
  // Opening the selector forgets the earlier device, so a dismissed sheet cannot fall back to
  // 11:22:33:44:55:66.
  EXPECT_FALSE(defaults->hasObject("savedDeviceAddress"));
  // No pairing notification was posted here, so the choice counts as an earlier pairing and goes
  // straight to connecting. Its empty name is saved as "?".
  selector->end(BluetoothDeviceSelector::successCode, std::vector<BluetoothDeviceSelector::Device>{{phoneAddress, ""}});
  EXPECT_EQ(defaults->stringForKey("savedDeviceName"), "?");
  pump();
  EXPECT_TRUE(logged("[Pairing] connect readiness source=selector-success"));
  PhoneEnd control = phone.accept(17);
  EXPECT_GE(control.fd, 0);
  EXPECT_EQ(alert.shown, 0);
  EXPECT_FALSE(selectorFlow().isOpen());
}

TEST_F(PairingFlow, ChooseIPhoneGuards) {
  save();
  // An unprepared press stops before it forgets the saved phone or asks the factory for a
  // selector.
  selectorFlow().connectTapped();  // before preparation
  EXPECT_EQ(controller->panel().statusText, "Prepare Bluetooth first");
  EXPECT_EQ(defaults->stringForKey("savedDeviceAddress"), phoneAddress);
  EXPECT_EQ(selectorsMade, 0);

  prepare();
  open();
  selectorFlow().connectTapped();  // a second press while it is open
  main.runPending();
  EXPECT_EQ(selectorsMade, 1);
  EXPECT_TRUE(logged("[BTUI] connectTapped ignored because the Bluetooth selector sheet is already open"));
  // The same code 0 gave "Pairing captured" above; with no pairing seen meanwhile it means that
  // nothing was selected.
  selector->end(0);
  EXPECT_EQ(controller->panel().statusText, "No device selected");

  // A non-zero result means the sheet did not open and no completion will follow, so the flow has
  // to mark itself closed. The next press depends on that: it gets past the already-open guard and
  // reports its own status.
  selector->beginResult = 5;
  selectorFlow().connectTapped();
  main.runPending();
  EXPECT_EQ(controller->panel().statusText, "Bluetooth selector failed to open");
  EXPECT_FALSE(selectorFlow().isOpen());
  available = false;
  selectorFlow().connectTapped();
  EXPECT_EQ(controller->panel().statusText, "Bluetooth selector unavailable");
  EXPECT_FALSE(selectorFlow().isOpen());
}

// A confirmation request from bluetoothd's side of the bus reaches the
// panel's prompt only while the selector is open.
TEST_F(HIDLinkOnBlueZ, PairingRequestsReachThePromptOnlyWhileTheSelectorIsOpen) {
  // Says yes to whatever it is asked, inside the call, so a rejection seen on the bus must come
  // from the agent and not from the user's answer.
  struct Prompt final : BluetoothPairingPrompt {
    std::vector<Request> asked;
    void confirmPairing(const Request& request, std::function<void(bool)> answer) override {
      asked.push_back(request);
      answer(true);
    }
    void showCode(const Request&, const std::string&) override {}
    void dismiss() override {}
  } prompt;
  auto selector = std::make_shared<ScriptedSelector>();
  controller->connection().selectorFlow.setFactory([&] { return selector; });
  controller->setPairingPrompt(&prompt);
  controller->prepareTapped();
  // Bluetooth answers arrive over the bus some time after prepareTapped(), and a press before the
  // adapter is ready would be turned away.
  ASSERT_TRUE(settle([&] { return controller->connection().preparation.adapterReady(); }));
  const std::string agentBus = backend->connection().baseService().toStdString();
  const std::string device = "/org/bluez/hci0/dev_11_22_33_44_55_66";
  EXPECT_EQ(mock.callAgent(agentBus, "RequestConfirmation", device, "123456"), "org.bluez.Error.Rejected");

  controller->connection().selectorFlow.connectTapped();
  main.runPending();
  ASSERT_TRUE(selector->didEnd);
  // Opening the selector also makes Velmora's agent the default one, which is how bluetoothd knows
  // where to send the requests.
  EXPECT_NE(mock.methodCalls("/org/bluez", "RequestDefaultAgent").find("/com/tamsel/Velmora/agent"), std::string::npos);
  EXPECT_EQ(mock.callAgent(agentBus, "RequestConfirmation", device, "123456"), "ok");
  ASSERT_EQ(prompt.asked.size(), 1u);
  EXPECT_EQ(prompt.asked[0].name, "iPhone");
  EXPECT_EQ(prompt.asked[0].passkey, 123456u);

  selector->end(0);
  EXPECT_EQ(mock.callAgent(agentBus, "RequestConfirmation", device, "654321"), "org.bluez.Error.Rejected");
  // Still one question: the request after closing was rejected without reaching the prompt.
  EXPECT_EQ(prompt.asked.size(), 1u);
}

// The relaunch through the real /bin/sh: the new process starts once the
// old one is gone, with its arguments intact.
TEST(FirstPairingRelaunch, NewProcessStartsAfterTheOldOneIsGone) {
  // The folder and file names contain spaces on purpose, so a path that the shell splits into
  // words would fail the test.
  TempDir folder("velmora relaunch");
  const auto app = folder / "Velmora app" / "velmora app";
  std::filesystem::create_directories(app.parent_path());
  {
    std::ofstream script(app);
    script << "#!/bin/sh\n"
              "here=\"$(dirname \"$0\")\"\n"
              "if kill -0 \"$(cat \"$here/old.pid\")\" 2>/dev/null; then alive=yes; else alive=no; fi\n"
              "{ echo \"alive=$alive\"; for a in \"$@\"; do echo \"arg=$a\"; done; } > \"$here/ran.tmp\"\n"
              "mv \"$here/ran.tmp\" \"$here/ran.txt\"\n";
  }
  std::filesystem::permissions(app, std::filesystem::perms::owner_all);
  QProcess old;
  old.start("sleep", {"0.6"});
  ASSERT_TRUE(old.waitForStarted());
  // The temporary stream closes at the end of this statement, so the pid is on disk before the
  // relaunch can start the script.
  std::ofstream(app.parent_path() / "old.pid") << old.processId();

  const QStringList arguments = FirstPairingRelaunch::arguments(old.processId(), QString::fromStdString(app.string()));
  ASSERT_EQ(arguments.size(), 5);
  EXPECT_EQ(arguments[0], "-c");
  // The wait is bounded: 100 tries of 0.1 s, about ten seconds, after which the app starts even if
  // the old process remains. The 0.6 s sleep takes about six tries.
  EXPECT_TRUE(arguments[1].startsWith("old_pid=\"$1\"; app_path=\"$2\"; attempts=0; while kill -0 \"$old_pid\" "
                                      "2>/dev/null && [ \"$attempts\" -lt 100 ]; do attempts=$((attempts + 1)); sleep "
                                      "0.1; done; exec "));
  // With sh -c the word after the script becomes $0, so this name fills that place and the pid and
  // path arrive as $1 and $2.
  EXPECT_EQ(arguments[2], "velmora-restart");

  ASSERT_TRUE(FirstPairingRelaunch::launch(old.processId(), QString::fromStdString(app.string())));
  const auto ran = app.parent_path() / "ran.txt";
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(ran); }));
  EXPECT_EQ(old.state(), QProcess::NotRunning);
  EXPECT_EQ(readFile(ran), "alive=no\narg=--new-instance\n");
}
