// The settings page of the real velmora as a new user meets it: opened from
// the home page, each panel chosen from the sidebar, its switches, picker,
// slider and passcode used through the X server, and what they stored read
// back by independent tools: python3's plistlib for the defaults file,
// python3's json for the event log and secret-tool for the Secret Service.
#include <gtest/gtest.h>

#include <fstream>

#include "App/SoftwareUpdateController.h"
#include "Views/Easy/XWindowGeometry.h"
#include "support/TestPaths.h"
#include "support/VelmoraDesktopSession.h"

using namespace velmora::test;
using json = nlohmann::json;

namespace {

// Runs the built velmora program on a desktop session and judges each action by what reaches
// storage outside the process. The session must be ready before the Secret Service starts on its
// bus, and a test that seeds the defaults file must do so before openSettings launches the
// program. After that, clicks and keys go in through the session, and the result is polled from
// the defaults file, the event log or the keyring, since a change is stored some time after the
// click that caused it. The derived toolbar fixture adds pointer drags and pop-up pickers to the
// same session.
class SettingsAtSpi : public ::testing::Test {
 protected:
  VelmoraDesktopSession session_;
  // Declared after session_, so it is destroyed first: it was given a pointer to the session's bus
  // and must not outlive it.
  std::unique_ptr<SecretService> secrets_;

  void SetUp() override {
    ASSERT_TRUE(session_.ready()) << session_.failure();
    secrets_ = std::make_unique<SecretService>(&session_.bus());
    ASSERT_TRUE(secrets_->ready()) << secrets_->failure();
  }

  // The size is set before Settings is clicked; the default width of 1200 lies above the 760
  // split, so callers can click the sidebar rows by name. An ASSERT here ends only this helper:
  // the failure is recorded, but the calling test goes on.
  void openSettings(int width = 1200, int height = 1300) {
    ASSERT_TRUE(session_.launch(velmora::test::binaryPath("/src/velmora")));
    session_.resize(width, height);
    ASSERT_TRUE(session_.click("Settings", "push button")) << session_.lastMiss();
    ASSERT_TRUE(session_.find("Home", "push button")) << session_.lastMiss();
  }

  // Waits until the defaults file holds `expected` under `key`.
  void expectStored(const std::string& key, const std::string& expected) {
    std::string value;
    // The predicate assigns as it compares, so a timeout reports the last value read. Expected
    // text is written as JSON: a string keeps its quotes ("\"high\""), a real its decimals
    // ("20.0"), and a missing key reads as null.
    EXPECT_TRUE(waitUntil([&] { return (value = session_.stored(key)) == expected; }, std::chrono::seconds(20)))
        << key << " = " << value << ", expected " << expected;
  }

  // Runs with the Secret Service's environment so that secret-tool asks the bus of this test. A
  // missing item prints nothing, so a caller that polls just sees an empty string and tries again.
  std::string lookupPasscode() {
    return runCommand({"secret-tool", "lookup", "server", "com.tamsel.Velmora", "user", "devicePasscode"}, {},
                      std::chrono::seconds(10), secrets_->environment())
        .out;
  }

  // The event log's "settingChanged" details, read with python3's json.
  std::vector<json> settingChanges() {
    // No file yet means no event yet. Returning an empty list lets the polling caller try again.
    if (!std::filesystem::exists(session_.eventLogFile())) return {};
    auto r = runCommand({python(), sourcePath("tests/peers/read_event_log.py"), session_.eventLogFile().string()});
    std::vector<json> changes;
    // A failed read also counts as nothing so far, which keeps json::parse away from output that
    // may not be JSON.
    if (r.exitCode != 0) return changes;
    // Held here: a range over a member of the temporary parse result would dangle.
    const json summary = json::parse(r.out);
    for (const auto& record : summary["records"])
      if (record["event"] == "settingChanged") changes.push_back(record["details"]);
    return changes;
  }
};

// Turns stored text into a number, with the default sensitivity 8 standing in for a key that was
// never written. Any other text must start with a number, since std::stod throws when it cannot
// convert.
double number(const std::string& stored) { return stored == "null" ? 8 : std::stod(stored); }

}  // namespace

// All three panels are used in one launch, so each step starts from what the one before left
// behind: the passcode step needs the automatic unlock switched on by the loop, and the swipe
// modes need their experiment on.
TEST_F(SettingsAtSpi, ANewUserUsesEachControlOfTheConnectionInputAndExperimentPanels) {
  openSettings();

  ASSERT_TRUE(session_.click("Connection", "push button")) << session_.lastMiss();
  struct Flip {
    std::string name, key, expected;
  };
  // Each expected value is the opposite of the default, as a single click flips a switch that
  // nobody has touched. Automatic unlock ends as true, which the passcode field below depends on:
  // it is hidden while that switch is off.
  const std::vector<Flip> connection = {{"Auto-Reconnect", "autoReconnect", "false"},
                                        {"Bluetooth Auto-Connect", "bluetoothAutoConnect", "false"},
                                        {"Auto-Unlock on Connect", "autoUnlock", "true"}};
  for (const auto& f : connection) {
    SCOPED_TRACE(f.name);
    ASSERT_TRUE(session_.click(f.name, "check box")) << session_.lastMiss();
    expectStored(f.key, f.expected);
  }
  ASSERT_TRUE(session_.click("Device Passcode", "password text")) << session_.lastMiss();
  // The leading and the inner blank are there to show that the passcode is stored exactly as
  // typed, not trimmed.
  ASSERT_TRUE(session_.type(" 12 34"));
  ASSERT_TRUE(session_.click("Save", "push button")) << session_.lastMiss();
  std::string passcode;
  // Saving runs in the background, so the keyring is polled; the last answer is kept for the
  // message, in quotes so that blanks show.
  EXPECT_TRUE(waitUntil([&] { return (passcode = lookupPasscode()) == " 12 34"; }, std::chrono::seconds(20)))
      << "\"" << passcode << "\"";
  // The Clear button is offered only once a passcode is stored, so finding it shows that the page
  // has noticed the save.
  EXPECT_TRUE(session_.find("Clear", "push button")) << session_.lastMiss();
  // The passcode went to the Secret Service only.
  std::ifstream defaults(session_.defaultsFile());
  std::string text((std::istreambuf_iterator<char>(defaults)), {});
  // The search leaves out the leading blank, so a trimmed copy of the passcode would be found as
  // well.
  EXPECT_EQ(text.find("12 34"), std::string::npos);

  ASSERT_TRUE(session_.click("Keyboard & Mouse", "push button")) << session_.lastMiss();
  const std::vector<Flip> input = {{"Right-Button Clutch Mode", "easyMouseClutchMode", "true"},
                                   {"Live Mouse", "easyLiveMouse", "false"},
                                   {"Hide Desktop Cursor Over Video", "easyHideLocalCursor", "true"}};
  for (const auto& f : input) {
    SCOPED_TRACE(f.name);
    ASSERT_TRUE(session_.click(f.name, "check box")) << session_.lastMiss();
    expectStored(f.key, f.expected);
  }
  // The slider takes the keyboard focus from a click, then moves by whole steps.
  ASSERT_TRUE(session_.click("Scroll Sensitivity", "slider")) << session_.lastMiss();
  // A click on the groove may step the value once; nothing stored reads as 8.
  waitUntil([&] { return session_.stored("scrollSensitivity") != "null"; }, std::chrono::seconds(2));
  // The starting point is read rather than assumed, because the click may have moved the slider.
  // If it reads 9, Right must give 10 and the three Lefts after it 7, which is clicked - 2.
  const double clicked = number(session_.stored("scrollSensitivity"));
  ASSERT_TRUE(session_.key("Right"));
  EXPECT_TRUE(
      waitUntil([&] { return number(session_.stored("scrollSensitivity")) == clicked + 1; }, std::chrono::seconds(20)));
  ASSERT_TRUE(session_.key("Left Left Left"));
  EXPECT_TRUE(
      waitUntil([&] { return number(session_.stored("scrollSensitivity")) == clicked - 2; }, std::chrono::seconds(20)))
      << session_.stored("scrollSensitivity");
  // End jumps to the slider's maximum from wherever it stands, so this value needs no starting
  // point.
  ASSERT_TRUE(session_.key("End"));
  expectStored("scrollSensitivity", "20.0");

  ASSERT_TRUE(session_.click("Experiments", "push button")) << session_.lastMiss();
  ASSERT_TRUE(session_.click("Trackpad Swipe Controls iPhone", "check box")) << session_.lastMiss();
  expectStored("easyTrackpadSwipeToDragEnabled", "true");
  // Delayed comes before Live because live is the default: in this order both clicks change the
  // stored mode.
  ASSERT_TRUE(session_.click("Delayed", "radio button")) << session_.lastMiss();
  expectStored("easyTrackpadSwipeToDragMode", "\"delayed\"");
  ASSERT_TRUE(session_.click("Live", "radio button")) << session_.lastMiss();
  expectStored("easyTrackpadSwipeToDragMode", "\"live\"");
}

// Starts from a fresh session so that the log holds only these three changes. Each value is
// awaited in the defaults file before the next click, which fixes the order of the records.
TEST_F(SettingsAtSpi, EachAcceptedTrackpadValueIsOneEventLogRecord) {
  openSettings();
  ASSERT_TRUE(session_.click("Experiments", "push button")) << session_.lastMiss();
  ASSERT_TRUE(session_.click("Trackpad Swipe Controls iPhone", "check box")) << session_.lastMiss();
  expectStored("easyTrackpadSwipeToDragEnabled", "true");
  ASSERT_TRUE(session_.click("Delayed", "radio button")) << session_.lastMiss();
  expectStored("easyTrackpadSwipeToDragMode", "\"delayed\"");
  ASSERT_TRUE(session_.click("Live", "radio button")) << session_.lastMiss();
  expectStored("easyTrackpadSwipeToDragMode", "\"live\"");

  // One record per accepted trackpad value.
  const std::vector<json> expected = {{{"enabled", "true"}, {"reason", "settings-toggle"}},
                                      {{"mode", "delayed"}, {"reason", "settings-mode-picker"}},
                                      {{"mode", "live"}, {"reason", "settings-mode-picker"}}};
  std::vector<json> changes;
  // Waits for at least the expected number, not exactly that number: a surplus record then ends
  // the wait and is reported by the comparison below, which checks count, order and details.
  EXPECT_TRUE(
      waitUntil([&] { return (changes = settingChanges()).size() >= expected.size(); }, std::chrono::seconds(20)));
  EXPECT_EQ(json(changes), json(expected));
}

TEST_F(SettingsAtSpi, ADefaultsFileWithValuesOutsideTheirSetsIsRepairedOnlyWhereThePageRepairs) {
  // Written before the launch, so that the program finds the file when it starts. Neither value is
  // one the page would store: ultra is no known quality, and 25 lies above the limit's maximum of
  // 10.
  auto written = runCommand({python(), "-c",
                             "import plistlib, sys\n"
                             "plistlib.dump({'easyAirPlayQuality': 'ultra', 'easyToolbarVisibleCommandLimit': 25},"
                             " open(sys.argv[1], 'wb'))",
                             session_.defaultsFile()});
  ASSERT_EQ(written.exitCode, 0) << written.err;
  openSettings();
  // The quality is repaired when the page appears; the limit only when it changes.
  expectStored("easyAirPlayQuality", "\"high\"");
  // Read only after the quality was seen repaired. By then the page has appeared, so a limit that
  // is still 25 was left alone rather than not reached yet.
  EXPECT_EQ(session_.stored("easyToolbarVisibleCommandLimit"), "25");
}

TEST_F(SettingsAtSpi, WidthsOf759And760GiveTheCompactAndTheRegularLayout) {
  openSettings(760, 900);
  EXPECT_TRUE(session_.find("General", "push button")) << session_.lastMiss();
  session_.resize(759, 900);
  // The short wait passed to find keeps each try brief; waiting at length for a button that is
  // meant to be gone would use up the poll.
  EXPECT_TRUE(waitUntil([&] { return !session_.find("General", "push button", 1); }, std::chrono::seconds(30)));
  // The compact layout puts this one button in place of the sidebar's rows.
  EXPECT_TRUE(session_.find("Settings section", "push button")) << session_.lastMiss();
  // Going back up to 760 shows that the split works in both directions, not only on the first
  // layout.
  session_.resize(760, 900);
  EXPECT_TRUE(session_.find("General", "push button")) << session_.lastMiss();
}

namespace {

// Adds the pointer and keyboard gestures the toolbar editor needs. SetUp, the session and the
// storage checks come from the base fixture.
class SettingsToolbarAtSpi : public SettingsAtSpi {
 protected:
  struct Point {
    int x, y;
  };
  // Gives the middle of an element in whole screen pixels, so x 100 with width 51 gives 125.
  // Returns nothing when the element is not found, which callers must check before they use the
  // point.
  std::optional<Point> centre(const std::string& name, const std::string& role) {
    auto rect = session_.find(name, role);
    if (!rect) return std::nullopt;
    return Point{(*rect)["x"].get<int>() + (*rect)["width"].get<int>() / 2,
                 (*rect)["y"].get<int>() + (*rect)["height"].get<int>() / 2};
  }
  // Button down, a few moves, button up: a drag as a hand makes it.
  void drag(Point from, Point to) {
    // The whole gesture is a single xdotool command chain, so the pauses between its steps come
    // from its own sleeps and not from the time a new process takes to start.
    std::vector<std::string> argv{
        "xdotool", "mousemove", std::to_string(from.x), std::to_string(from.y), "sleep", "0.2", "mousedown", "1",
        "sleep",   "0.2"};
    // Multiplying before dividing keeps the steps even in whole numbers and makes the sixth land
    // exactly on the target: from 100 to 160 the pointer visits 110, 120, 130, 140, 150 and 160.
    for (int step = 1; step <= 6; ++step) {
      const int x = from.x + (to.x - from.x) * step / 6, y = from.y + (to.y - from.y) * step / 6;
      for (const std::string& a :
           {std::string("mousemove"), std::to_string(x), std::to_string(y), std::string("sleep"), std::string("0.15")})
        argv.push_back(a);
    }
    // The pointer rests on the target before the button goes up, so the last move can be handled
    // before the drop.
    for (const char* a : {"sleep", "0.3", "mouseup", "1", "sleep", "0.3"}) argv.push_back(a);
    runCommand(argv, {}, std::chrono::seconds(30));
  }
  // Both centres are taken before the button goes down, while the chips are still in their places.
  void dragChip(const std::string& source, const std::string& target) {
    auto from = centre(source, "push button");
    auto to = centre(target, "push button");
    ASSERT_TRUE(from && to) << session_.lastMiss();
    drag(*from, *to);
  }
  // Opens a pop-up picker and moves its selection from the keyboard. Qt
  // names a pop-up after the value it shows.
  void pick(const std::string& name, const std::string& keys) {
    // The pop-ups already open are noted first, so that only a new one counts as the picker's.
    const auto before = xwindow::popups();
    ASSERT_TRUE(session_.click(name, "combo box")) << session_.lastMiss();
    // The keys must wait for the pop-up: sent earlier, they would go to whatever holds the focus
    // at that moment.
    ASSERT_TRUE(waitUntil([&] { return xwindow::popupMenuShown(before); }, std::chrono::seconds(20)))
        << name << " opened no pop-up";
    ASSERT_TRUE(session_.key(keys + " Return"));
  }
  // Six visible and eleven overflow commands make up the full set of 17. The inner quotes belong
  // to the value, because stored strings are compared as JSON text.
  const std::string defaultVisible = "\"dashboard,volumeDown,volumeUp,mute,home,showCursor\"";
  const std::string defaultOverflow =
      "\"controlBarPosition,appearance,autoUnlock,rotateScreen,privacyBlur,search,switchApps,appSwitcher,screenshot,"
      "disconnect,showShortcuts\"";
};

}  // namespace

TEST_F(SettingsToolbarAtSpi, ANewUserArrangesTheToolbarAndSetsItsLook) {
  auto written = runCommand({python(), "-c",
                             "import plistlib, sys\n"
                             "plistlib.dump({'easyToolbarCommandOrder': 'search,home'}, open(sys.argv[1], 'wb'))",
                             session_.defaultsFile()});
  ASSERT_EQ(written.exitCode, 0) << written.err;
  openSettings(1200, 1350);
  ASSERT_TRUE(session_.click("Toolbar", "push button")) << session_.lastMiss();
  // The first look at the editor creates both rows from the combined order.
  expectStored("easyToolbarVisibleCommandOrder", "\"search,home,dashboard,volumeDown,volumeUp,mute\"");
  // The two seeded names come first, and the other commands follow in default order until the
  // visible row holds six. showCursor, visible by default, is the one pushed out and so leads the
  // overflow row.
  expectStored("easyToolbarOverflowCommandOrder",
               "\"showCursor,controlBarPosition,appearance,autoUnlock,rotateScreen,privacyBlur,switchApps,"
               "appSwitcher,screenshot,disconnect,showShortcuts\"");
  // The combined order is always the visible row followed by the overflow row.
  expectStored("easyToolbarCommandOrder",
               "\"search,home,dashboard,volumeDown,volumeUp,mute,showCursor,controlBarPosition,appearance,"
               "autoUnlock,rotateScreen,privacyBlur,switchApps,appSwitcher,screenshot,disconnect,showShortcuts\"");

  // Onto another chip: before it.
  dragChip("Mute", "Search");
  expectStored("easyToolbarVisibleCommandOrder", "\"mute,search,home,dashboard,volumeDown,volumeUp\"");
  // Onto the row's free end: last.
  auto last = centre("Volume Up", "push button");
  auto search = centre("Search", "push button");
  ASSERT_TRUE(last && search);
  // The drop point lies 160 pixels to the right of the last chip's centre, past the chip itself
  // but level with the row.
  drag(*search, {last->x + 160, last->y});
  expectStored("easyToolbarVisibleCommandOrder", "\"mute,home,dashboard,volumeDown,volumeUp,search\"");
  // An overflow chip onto the full visible row changes nothing: read once
  // the next click's change is stored, which comes after the drop.
  dragChip("Screenshot", "iPhone Home");
  ASSERT_TRUE(session_.click("Light", "radio button")) << session_.lastMiss();
  expectStored("appAppearanceMode", "\"light\"");
  expectStored("easyToolbarVisibleCommandOrder", "\"mute,home,dashboard,volumeDown,volumeUp,search\"");
  expectStored("easyToolbarCommandOrder",
               "\"mute,home,dashboard,volumeDown,volumeUp,search,showCursor,controlBarPosition,appearance,"
               "autoUnlock,rotateScreen,privacyBlur,switchApps,appSwitcher,screenshot,disconnect,showShortcuts\"");
  pick("Solid", "Down");
  expectStored("easyToolbarBackgroundStyle", "\"glass\"");
  pick("Below", "Up");
  expectStored("easyFloatingToolbarAnchor", "\"above\"");
  ASSERT_TRUE(session_.click("Toolbar Always Visible", "check box")) << session_.lastMiss();
  expectStored("easyToolbarAlwaysVisible", "false");
  ASSERT_TRUE(session_.click("Drag Window from Toolbar", "check box")) << session_.lastMiss();
  expectStored("easyFloatingToolbarAllowsDragging", "false");
  // The click gives the spin box the keyboard focus, so that Up raises the limit from its default
  // 6 to 7.
  ASSERT_TRUE(session_.click("Visible Buttons", "spin button")) << session_.lastMiss();
  ASSERT_TRUE(session_.key("Up"));
  expectStored("easyToolbarVisibleCommandLimit", "7");

  ASSERT_TRUE(session_.click("Reset Toolbar Layout", "push button")) << session_.lastMiss();
  expectStored("easyToolbarVisibleCommandLimit", "6");
  expectStored("easyToolbarVisibleCommandOrder", defaultVisible);
  expectStored("easyToolbarOverflowCommandOrder", defaultOverflow);
  expectStored("easyToolbarBackgroundStyle", "\"solid\"");
  expectStored("easyFloatingToolbarAnchor", "\"below\"");
  expectStored("easyToolbarAlwaysVisible", "true");
  expectStored("easyFloatingToolbarAllowsDragging", "true");
  expectStored("easyToolbarStyle", "\"floating\"");
  // The theme is not part of the reset. No wait is needed: the reset's own values have been seen
  // in the file by now.
  EXPECT_EQ(session_.stored("appAppearanceMode"), "\"light\"");

  ASSERT_TRUE(session_.click("Video Mirroring", "push button")) << session_.lastMiss();
  pick("High", "Up");
  expectStored("easyAirPlayQuality", "\"balanced\"");
}

TEST_F(SettingsToolbarAtSpi, ANewUserUsesTheGeneralAndUpdatePanels) {
  openSettings();
  ASSERT_TRUE(session_.click("Always on Top", "check box")) << session_.lastMiss();
  expectStored("alwaysOnTop", "true");
  ASSERT_TRUE(session_.click("Toolbar Always Visible", "check box")) << session_.lastMiss();
  expectStored("easyToolbarAlwaysVisible", "false");
  // This key had no value before, so reading false rather than null proves that the button writes
  // it.
  ASSERT_TRUE(session_.click("Reset Tutorial Preferences", "push button")) << session_.lastMiss();
  expectStored("easyAirPlayConnectionTutorialHidden", "false");

  ASSERT_TRUE(session_.click("Updates & About", "push button")) << session_.lastMiss();
  ASSERT_TRUE(session_.click("Automatically check for updates", "check box")) << session_.lastMiss();
  expectStored("Velmora.SoftwareUpdate.AutomaticallyChecks", "true");
  ASSERT_TRUE(session_.click("Check for Updates...", "push button")) << session_.lastMiss();
  // Run from the build folder: a copy built by hand, named where it is.
  const QString program =
      QString::fromStdString(std::filesystem::canonical(velmora::test::binaryPath("/src/velmora")).string());
  // The expected words come from the updater itself, for the resolved path of the program, because
  // they depend on where the build folder lies.
  EXPECT_TRUE(session_.find(velmora::SoftwareUpdater::checkResultFor(program).toStdString(), "label"))
      << session_.lastMiss();
}
