// The settings page offscreen: the width split and the slider rule, the
// change watchers over the real defaults, the page's panels and layouts,
// and the passcode controls against gnome-keyring's Secret Service.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QSpinBox>
#include <QTest>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "App/AppSettings.h"
#include "App/SoftwareUpdateController.h"
#include "Platform/Core/MissingServiceText.h"
#include "Platform/Queues/MainQueue.h"
#include "Platform/Storage/UserDefaults.h"
#include "Utilities/FrameDropDiagnostics.h"
#include "Views/Controls/VelmoraSegmentedPicker.h"
#include "Views/Settings/SettingsChangeObservers.h"
#include "Views/Settings/SettingsCompactPanelPicker.h"
#include "Views/Settings/SettingsDetailHeader.h"
#include "Views/Settings/SettingsFullWidthToggleStyle.h"
#include "Views/Settings/SettingsLayout.h"
#include "Views/Settings/SettingsPanel.h"
#include "Views/Settings/SettingsResponsivePair.h"
#include "Views/Settings/SettingsShortcutRow.h"
#include "Views/Settings/SettingsSidebar.h"
#include "Views/Settings/SettingsSidebarRow.h"
#include "Views/Settings/SettingsView.h"
#include "WidgetTestSupport.h"
#include "support/LogCapture.h"
#include "support/PrivateMounts.h"
#include "support/TestServices.h"

using namespace velmora;
using velmora::test::LogCapture;
using velmora::test::LogLine;

namespace {

using velmora::test::settle;
using velmora::test::shown;

// Tests the settings page inside the test process: first its pure rules, then the watchers that
// log and repair stored values, then the whole page with passcode stores that are either made up
// or a real Secret Service. A test typically writes a default or clicks a control, calls settle so
// that queued work runs, and then reads back the widgets, the defaults, the captured log and the
// event log. The defaults are shared by the whole process, so the fixtures remove the known keys
// before and after each test. A LogCapture has to exist before the action it is to witness, and
// passcode work is finished by draining the main queue.
void clearDefaults() {
  for (const std::string& key : AppSettings::keys()) UserDefaults::standard().removeObject(key);
}

// The lines of the page's own watchers and repairs, in order.
std::vector<std::string> settingsLines(const LogCapture& log) {
  std::vector<std::string> lines;
  // rfind with position 0 can match only at the start, so a line that merely mentions the tag
  // further on is left out.
  for (const auto& m : log.messages())
    if (m.rfind("[Settings] ", 0) == 0 || m.rfind("[Appearance] ", 0) == 0) lines.push_back(m);
  return lines;
}

// The event log's "settingChanged" records, as JSON objects.
std::vector<nlohmann::json> settingRecords() {
  // Without the flush, records still waiting to be written would be missed. The file also keeps
  // records from earlier tests, so callers take the count first and look only at what was added.
  FrameDropDiagnostics::shared().flush();
  std::vector<nlohmann::json> records;
  std::ifstream file(FrameDropDiagnostics::shared().logURL());
  for (std::string line; std::getline(file, line);) {
    // Parsing without exceptions turns a broken line into a discarded value, which the next check
    // skips instead of ending the test.
    auto record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_discarded() && record.value("event", "") == "settingChanged") records.push_back(record);
  }
  return records;
}

}  // namespace

// Checks the rules at their edges: the last compact width and the first regular one, sensitivities
// outside 1 to 20, and the smallest width at which a pair still fits side by side.
TEST(SettingsLayout, SplitsAt760AndSanitisesTheSensitivity) {
  EXPECT_TRUE(SettingsLayout::isCompact(759.5));
  EXPECT_FALSE(SettingsLayout::isCompact(760));
  struct Case {
    double stored;
    int slider;
    std::int64_t label;
  };
  // The slider takes the rounded value held within 1 to 20, while the label cuts off the decimals
  // of the stored value: 7.9 gives slider 8 and label 7, and 25 gives slider 20 but label 25. NaN
  // and the infinities fall back to 8 for both. 1e300 does not fit a 64-bit integer, so its label
  // shows the slider's 20.
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {{nan, 8, 8}, {inf, 8, 8},   {-inf, 8, 8},    {0.5, 1, 0},  {25, 20, 25},
                        {7.9, 8, 7}, {-3.7, 1, -3}, {1e300, 20, 20}, {20, 20, 20}, {1, 1, 1}};
  for (const auto& c : cases) {
    const auto shown = SettingsLayout::scrollSensitivity(c.stored);
    EXPECT_EQ(shown.slider, c.slider) << c.stored;
    EXPECT_EQ(shown.label, c.label) << c.stored;
  }
  // The value without its label follows the same rule: not a number gives 8, 0 is raised to 1 and
  // 33 is lowered to 20.
  EXPECT_EQ(SettingsLayout::sanitizedScrollSensitivity(nan), 8);
  EXPECT_EQ(SettingsLayout::sanitizedScrollSensitivity(0), 1);
  EXPECT_EQ(SettingsLayout::sanitizedScrollSensitivity(33), 20);
  // The side-by-side pair needs the label, 12 points and 140 for the control.
  EXPECT_TRUE(SettingsLayout::responsivePairFitsSideBySide(252, 100));
  // The sum is 100 + 12 + 140 = 252, so half a point less no longer fits.
  EXPECT_FALSE(SettingsLayout::responsivePairFitsSideBySide(251.5, 100));
  // The header's title shrinks to 0.78 and no further.
  EXPECT_EQ(SettingsDetailHeader::titleScale(300, 200), 1);
  // The scale is the available width over the wanted one: 180 / 200 gives 0.9, while 100 / 200
  // would be 0.5 and is held at 0.78. With room to spare, as for 300 / 200, the title is not
  // enlarged beyond 1.
  EXPECT_DOUBLE_EQ(SettingsDetailHeader::titleScale(180, 200), 0.9);
  EXPECT_DOUBLE_EQ(SettingsDetailHeader::titleScale(100, 200), 0.78);
}

// A panel has two spellings that must not be mixed up: the raw value, as in keyboardMouse, and the
// log name, as in keyboard-mouse. Only the raw value leads back to a panel.
TEST(SettingsPanels, SevenPanelsInOrderFromExactRawValues) {
  std::vector<std::string> raw;
  for (SettingsPanel p : SettingsPanels::allCases()) {
    raw.emplace_back(SettingsPanels::info(p).rawValue);
    // Going to the raw value and back must give the same panel, which also rules out two panels
    // sharing one value.
    EXPECT_EQ(SettingsPanels::fromRawValue(SettingsPanels::info(p).rawValue), p);
  }
  EXPECT_EQ(raw, (std::vector<std::string>{"general", "connection", "keyboardMouse", "videoMirroring", "toolbar",
                                           "updates", "experiments"}));
  EXPECT_EQ(SettingsPanels::allLogNames(),
            "general,connection,keyboard-mouse,video-mirroring,toolbar,updates,experiments");
  // The match is exact: another case, the log spelling, an empty string and a trailing blank each
  // give no panel.
  for (const char* wrong : {"General", "keyboard-mouse", "", "updates "})
    EXPECT_EQ(SettingsPanels::fromRawValue(wrong), std::nullopt) << wrong;
  // The identifier is built from the raw value. SettingsPage::choose relies on it to find a
  // panel's row in the sidebar.
  EXPECT_EQ(SettingsPanels::identifier(SettingsPanel::keyboardMouse), "settings-panel-keyboardMouse");
}

// One write to the defaults while the watchers run, and what follows.
struct ObserverCase {
  // The name becomes part of the test's name, so it has to be unique and made of letters and
  // digits only.
  std::string name, key;
  PlistValue written;
  std::vector<LogLine> lines;  // the "[Settings] " and "[Appearance] " lines, by tag and fields
  // What the defaults hold once the watchers are done: the written value itself, or its
  // replacement when the written one lies outside the allowed set.
  PlistValue stored;
  std::vector<std::pair<std::string, std::string>> records;  // reason, detail value
};

// GoogleTest finds this through the type's namespace and prints the row's name in place of the raw
// bytes of the struct.
void PrintTo(const ObserverCase& c, std::ostream* os) { *os << c.name; }

// Clearing on both sides gives each row the built-in defaults to start from and leaves nothing
// behind for the tests that follow.
class SettingsObserverTable : public ::testing::TestWithParam<ObserverCase> {
 protected:
  void SetUp() override { clearDefaults(); }
  void TearDown() override { clearDefaults(); }
};

// Makes one write while the watchers run and checks the three things that may follow: log lines, a
// repaired value, and event log records.
TEST_P(SettingsObserverTable, LogsRepairsAndRecords) {
  const ObserverCase& c = GetParam();
  AppSettings settings;
  // Built on cleared defaults and before the write, because the watchers compare against the
  // values they started with. The log capture comes later, so anything logged during construction
  // is not counted.
  SettingsChangeObservers observers(settings);
  const std::size_t recordsBefore = settingRecords().size();
  LogCapture log;
  UserDefaults::standard().set(c.key, c.written);
  // The watchers act on queued events. A repair is itself a write that they see in turn, so both
  // rounds have to be over before anything is checked.
  settle();
  // The count rules out lines nobody asked for, and the loop finds each expected one. Their order
  // is not checked.
  EXPECT_EQ(settingsLines(log).size(), c.lines.size()) << log.dump();
  for (const auto& line : c.lines) EXPECT_TRUE(log.has(line)) << line.tag << " " << line.fields.front().first;
  EXPECT_EQ(UserDefaults::standard().object(c.key), c.stored);
  const auto records = settingRecords();
  // An ASSERT, because the loop below indexes the new records by this count.
  ASSERT_EQ(records.size() - recordsBefore, c.records.size());
  for (std::size_t i = 0; i < c.records.size(); ++i) {
    const auto& r = records[recordsBefore + i];
    EXPECT_EQ(r["source"], "easyTrackpadGesture");
    EXPECT_EQ(r["severity"], "info");
    EXPECT_EQ(r["details"]["reason"], c.records[i].first) << r.dump();
    const auto& details = r["details"];
    // The switch reports its value under enabled and the mode picker under mode, so the row's
    // single value may match either key.
    const bool carries =
        details.value("mode", "") == c.records[i].second || details.value("enabled", "") == c.records[i].second;
    EXPECT_TRUE(carries) << r.dump();
  }
}

// A value outside its set gives two lines: the repair, then the change to the value put in its
// place. A limit of 25 logs requested 25 and applied 10, then value 10, while 7 is allowed and
// logs only itself. Matching is by exact case, so Light becomes dark. Only the two trackpad keys
// also leave an event log record, and after a repair it carries the repaired value: Delayed is
// recorded as live.
INSTANTIATE_TEST_SUITE_P(
    Rows, SettingsObserverTable,
    ::testing::Values(ObserverCase{"limit0",
                                   "easyToolbarVisibleCommandLimit",
                                   PlistValue(std::int64_t(0)),
                                   {{.tag = "Settings", .fields = {{"requested", "0"}, {"applied", "1"}}},
                                    {.tag = "Settings", .fields = {{"value", "1"}}}},
                                   PlistValue(std::int64_t(1)),
                                   {}},
                      ObserverCase{"limit25",
                                   "easyToolbarVisibleCommandLimit",
                                   PlistValue(std::int64_t(25)),
                                   {{.tag = "Settings", .fields = {{"requested", "25"}, {"applied", "10"}}},
                                    {.tag = "Settings", .fields = {{"value", "10"}}}},
                                   PlistValue(std::int64_t(10)),
                                   {}},
                      ObserverCase{"limit7",
                                   "easyToolbarVisibleCommandLimit",
                                   PlistValue(std::int64_t(7)),
                                   {{.tag = "Settings", .fields = {{"value", "7"}}}},
                                   PlistValue(std::int64_t(7)),
                                   {}},
                      ObserverCase{"appearanceCase",
                                   "appAppearanceMode",
                                   PlistValue(std::string("Light")),
                                   {{.tag = "Settings", .fields = {{"requested", "Light"}, {"applied", "dark"}}},
                                    {.tag = "Settings", .fields = {{"mode", "dark"}}},
                                    {.tag = "Appearance",
                                     .fields = {{"source", "settings-toolbar"},
                                                {"mode", "dark"},
                                                {"appearance", "Fusion.Dark"},
                                                {"effective", "Fusion.Dark"}}}},
                                   PlistValue(std::string("dark")),
                                   {}},
                      ObserverCase{"appearanceLight",
                                   "appAppearanceMode",
                                   PlistValue(std::string("light")),
                                   {{.tag = "Settings", .fields = {{"mode", "light"}}},
                                    {.tag = "Appearance",
                                     .fields = {{"source", "settings-toolbar"},
                                                {"mode", "light"},
                                                {"appearance", "Fusion.Light"},
                                                {"effective", "Fusion.Light"}}}},
                                   PlistValue(std::string("light")),
                                   {}},
                      ObserverCase{"toolbarStyle",
                                   "easyToolbarStyle",
                                   PlistValue(std::string("docked")),
                                   {{.tag = "Settings", .fields = {{"requested", "docked"}, {"applied", "floating"}}},
                                    {.tag = "Settings", .fields = {{"style", "floating"}}}},
                                   PlistValue(std::string("floating")),
                                   {}},
                      ObserverCase{"swipeModeOutside",
                                   "easyTrackpadSwipeToDragMode",
                                   PlistValue(std::string("Delayed")),
                                   {{.tag = "Settings", .fields = {{"requested", "Delayed"}, {"applied", "live"}}},
                                    {.tag = "Settings", .fields = {{"mode", "live"}}}},
                                   PlistValue(std::string("live")),
                                   {{"settings-mode-picker", "live"}}},
                      ObserverCase{"swipeModeDelayed",
                                   "easyTrackpadSwipeToDragMode",
                                   PlistValue(std::string("delayed")),
                                   {{.tag = "Settings", .fields = {{"mode", "delayed"}}}},
                                   PlistValue(std::string("delayed")),
                                   {{"settings-mode-picker", "delayed"}}},
                      ObserverCase{"swipeOn",
                                   "easyTrackpadSwipeToDragEnabled",
                                   PlistValue(true),
                                   {{.tag = "Settings", .fields = {{"enabled", "true"}}}},
                                   PlistValue(true),
                                   {{"settings-toggle", "true"}}},
                      ObserverCase{"quality",
                                   "easyAirPlayQuality",
                                   PlistValue(std::string("balanced")),
                                   {{.tag = "Settings", .fields = {{"value", "balanced"}, {"display", "1920x1080"}}}},
                                   PlistValue(std::string("balanced")),
                                   {}},
                      ObserverCase{"anchor",
                                   "easyFloatingToolbarAnchor",
                                   PlistValue(std::string("left")),
                                   {{.tag = "Settings", .fields = {{"requested", "left"}, {"applied", "below"}}},
                                    {.tag = "Settings", .fields = {{"anchor", "below"}}}},
                                   PlistValue(std::string("below")),
                                   {}},
                      ObserverCase{"legacyOrderOnlyLogged",
                                   "easyToolbarCommandOrder",
                                   PlistValue(std::string("home,,bogus")),
                                   {{.tag = "Settings", .fields = {{"value", "home,,bogus"}}}},
                                   PlistValue(std::string("home,,bogus")),
                                   {}},
        // The value the watchers started with is not a change.
                      ObserverCase{"unchanged", "alwaysOnTop", PlistValue(false), {}, PlistValue(false), {}}),
    [](const auto& info) { return info.param.name; });

// Holds one whole page for each test, with helpers that work in both the sidebar and the compact
// layout.
class SettingsPage : public ::testing::Test {
 protected:
  std::unique_ptr<SettingsView> page_;

  void SetUp() override { clearDefaults(); }
  void TearDown() override {
    // The page goes first, then the events it left in the queue, and the defaults last. In another
    // order the page's watchers would still be there to answer the clearing with log lines and
    // repairs.
    page_.reset();
    settle();
    clearDefaults();
  }

  // Builds and shows the page at a given size. A store without a load function counts as not given
  // and is replaced by one that holds nothing and accepts whatever it is asked to do, so tests
  // that are not about the passcode never reach a keyring. Defaults that the page should find when
  // it appears have to be set before this call.
  SettingsView& open(int width, int height = 700, SettingsView::PasscodeStore store = {}) {
    if (!store.load)
      store = {[] { return std::optional<std::string>(); }, [](const std::string&) { return true; },
               [] { return true; }};
    page_ = std::make_unique<SettingsView>(nullptr, true, std::move(store));
    page_->resize(width, height);
    page_->show();
    settle();
    return *page_;
  }

  // Looks only among the controls now shown, so a hidden one comes back as null. That is why tests
  // can write EXPECT_FALSE(control(...)) for a control that should be out of sight.
  template <typename T = QWidget>
  T* control(const char* identifier) {
    return shown<T>(*page_, identifier);
  }

  // Clicks the sidebar row when it is on show and otherwise goes through the compact picker, so
  // that a test need not know which layout it is in.
  void choose(SettingsPanel panel) {
    if (auto* row = shown<SettingsSidebarRow>(*page_, SettingsPanels::identifier(panel).c_str())) row->click();
    else page_->findChild<SettingsCompactPanelPicker*>()->choose(panel);
    settle();
  }

  // The end of a passcode operation reaches the page through the main queue, so the queue is
  // drained on each try; without that the operation would look as if it never ended. Returns false
  // when the wait runs out.
  bool waitIdle() {
    return velmora::test::waitUntil([&] {
      MainQueue::shared().drain();
      return !page_->passcodeOperationInFlight();
    });
  }
};

// The form must be carried across the split, not built anew. The test changes a switch, types a
// passcode without saving it, crosses the split, and expects to find both the same widget and the
// same text.
TEST_F(SettingsPage, CrossingTheSplitSwapsTheNavigationAndKeepsTheForm) {
  LogCapture log;
  SettingsView& page = open(759);
  EXPECT_TRUE(page.isCompactLayout());
  EXPECT_TRUE(control("settings-section-menu"));
  EXPECT_FALSE(control("settings-sidebar"));
  EXPECT_EQ(page.selectedPanel(), SettingsPanel::general);

  choose(SettingsPanel::connection);
  control<SettingsFullWidthToggleStyle>("settings-auto-unlock")->click();
  // Text that is typed but not saved lives only in this field, so it would be lost if the form
  // were rebuilt.
  control<QLineEdit>("settings-device-passcode")->setText("4711");
  // Kept only to be compared with the pointer found after the crossing.
  QWidget* form = page.findChild<QWidget*>("settings-form-content");

  page.resize(760, 700);
  settle();
  EXPECT_FALSE(page.isCompactLayout());
  EXPECT_EQ(control("settings-sidebar")->width(), 240);
  EXPECT_FALSE(control("settings-section-menu"));
  EXPECT_EQ(page.selectedPanel(), SettingsPanel::connection);
  EXPECT_EQ(page.findChild<QWidget*>("settings-form-content"), form);
  EXPECT_EQ(control<QLineEdit>("settings-device-passcode")->text(), "4711");
  EXPECT_TRUE(control<SettingsSidebarRow>("settings-panel-connection")->isSelected());

  page.resize(1200, 700);  // no crossing, no line
  settle();
  EXPECT_FALSE(page.isCompactLayout());
  page.resize(600, 700);
  settle();
  EXPECT_TRUE(page.isCompactLayout());
  // The first layout and the two crossings, each once.
  auto layoutLines = [&](const char* width, const char* compact) {
    return log.countLines({.category = "UI", .tag = "Settings", .fields = {{"width", width}, {"compact", compact}}});
  };
  // Naming the keys without values counts each layout line whatever its width. Together with the
  // three exact counts below this shows that nothing else was logged, not even for the step from
  // 760 to 1200.
  EXPECT_EQ(log.countLines({.category = "UI", .tag = "Settings", .keys = {"width", "compact"}}), 3u) << log.dump();
  EXPECT_EQ(layoutLines("759.000000", "true"), 1u);
  EXPECT_EQ(layoutLines("760.000000", "false"), 1u);
  EXPECT_EQ(layoutLines("600.000000", "true"), 1u);
  // The sidebar keeps its width whatever the window.
  page.resize(2000, 700);
  settle();
  EXPECT_EQ(control("settings-sidebar")->width(), 240);
}

// A choice is logged by several parts of the page, each under its own tag. The test checks those
// lines for a new panel, for the panel already shown, and for the compact picker.
TEST_F(SettingsPage, ChoosingPanelsLogsTheChangeAndTheNewContent) {
  LogCapture log;
  // Not one of the two modes, and set before the page opens. Appearing does not repair it, so the
  // lines below show it as stored.
  UserDefaults::standard().set("easyTrackpadSwipeToDragMode", PlistValue(std::string("sideways")));
  open(1000);
  EXPECT_TRUE(
      log.has({.category = "UI",
               .tag = "SettingsSidebar",
               .fields = {{"layout", "fixed"},
                          {"items", "general,connection,keyboard-mouse,video-mirroring,toolbar,updates,experiments"},
                          {"selected", "general"},
                          {"topInset", "8.000000"}}}))
      << log.dump();
  EXPECT_TRUE(log.has({.category = "UI",
                       .tag = "SettingsDetail",
                       .fields = {{"branch", "general"},
                                  {"alwaysOnTop", "false"},
                                  {"easyToolbarAlwaysVisible", "true"},
                                  {"airPlayTutorialHidden", "false"}}}));
  // Drops the lines of the page's appearance, so that what follows belongs to the choice alone.
  log.clear();
  choose(SettingsPanel::experiments);
  const LogLine expected[] = {
      {.tag = "Settings", .fields = {{"from", "general"}, {"to", "experiments"}}},
      {.tag = "SettingsDetail",
       .fields = {{"branch", "experiments"}, {"trackpadSwipeToDrag", "false"}, {"mode", "sideways"}}},
      {.tag = "SettingsExperiments", .fields = {{"trackpadSwipeToDrag", "false"}, {"mode", "sideways"}}},
      {.tag = "SettingsSidebar", .fields = {{"from", "general"}, {"to", "experiments"}}}};
  for (const auto& line : expected) EXPECT_TRUE(log.has(line)) << line.tag << "\n" << log.dump();
  EXPECT_EQ(page_->findChild<SettingsDetailHeader*>()->panel(), SettingsPanel::experiments);

  // The panel already shown: the sidebar still says so, the page logs nothing.
  log.clear();
  choose(SettingsPanel::experiments);
  // The total of one is what proves that the page itself stayed silent; the next check says which
  // line it was.
  EXPECT_EQ(log.countLines({.category = "UI"}), 1u) << log.dump();
  EXPECT_TRUE(log.has(
      {.category = "UI", .tag = "SettingsSidebar", .fields = {{"from", "experiments"}, {"to", "experiments"}}}));

  // 700 lies below the split, so the compact picker takes over and the panel chosen in the sidebar
  // is its starting point.
  page_->resize(700, 700);
  settle();
  log.clear();
  page_->findChild<SettingsCompactPanelPicker*>()->choose(SettingsPanel::updates);
  settle();
  EXPECT_TRUE(log.has({.tag = "SettingsCompactPanelPicker", .fields = {{"from", "experiments"}, {"to", "updates"}}}));
  EXPECT_EQ(page_->selectedPanel(), SettingsPanel::updates);
  EXPECT_EQ(control<QLabel>("settings-detail-title")->text(), "Updates & About");
}

// Both values are outside their sets when the page opens, but only the quality is put right: ultra
// becomes high, while 25 stays stored. The limit's repair belongs to the watchers and needs a
// change to set it off.
TEST_F(SettingsPage, AppearingRepairsOnlyTheAirPlayQuality) {
  UserDefaults::standard().set("easyAirPlayQuality", PlistValue(std::string("ultra")));
  UserDefaults::standard().set("easyToolbarVisibleCommandLimit", PlistValue(std::int64_t(25)));
  LogCapture log;
  open(1000);
  EXPECT_TRUE(log.has({.tag = "Settings", .fields = {{"requested", "ultra"}, {"applied", "high"}}})) << log.dump();
  EXPECT_TRUE(log.has({.tag = "Settings", .fields = {{"easyAirPlayQuality", "high"}, {"display", "2560x1440"}}}));
  EXPECT_TRUE(
      log.has({.tag = "Settings", .fields = {{"easyToolbarVisibleCommandLimit", "25"}, {"backgroundStyle", "solid"}}}));
  EXPECT_EQ(UserDefaults::standard().stringForKey("easyAirPlayQuality"), "high");
  EXPECT_EQ(UserDefaults::standard().integerForKey("easyToolbarVisibleCommandLimit"), 25);
}

// Follows the controls both ways: a user's action must reach the defaults, and a write to the
// defaults must move the controls.
TEST_F(SettingsPage, KeyboardAndMouseControlsFollowTheStoredPreferences) {
  open(1000);
  choose(SettingsPanel::keyboardMouse);
  // With nothing stored, the controls have to show the built-in defaults: clutch off, live mouse
  // on, cursor shown, sensitivity 8.
  EXPECT_FALSE(control<QCheckBox>("settings-right-button-clutch")->isChecked());
  EXPECT_TRUE(control<QCheckBox>("settings-live-mouse")->isChecked());
  EXPECT_FALSE(control<QCheckBox>("settings-hide-mac-cursor")->isChecked());
  EXPECT_EQ(control<QLabel>("settings-scroll-sensitivity-label")->text(), "Scroll Sensitivity: 8");
  auto* slider = control<QSlider>("settings-scroll-sensitivity");
  EXPECT_EQ(slider->value(), 8);

  // The whole row is the switch.
  auto* live = control<SettingsFullWidthToggleStyle>("settings-live-mouse");
  EXPECT_GE(live->height(), 28);
  // Clicks 4 pixels from the left edge at half height, away from the row's middle, to show that
  // its edge answers too.
  QTest::mouseClick(live, Qt::LeftButton, {}, QPoint(4, live->height() / 2));
  EXPECT_FALSE(UserDefaults::standard().boolForKey("easyLiveMouse"));
  EXPECT_EQ(live->accessibleName(), "Live Mouse");

  // triggerAction moves the slider the way a user's key would, so the page stores the result. The
  // value is there as soon as the call returns, without a settle.
  slider->triggerAction(QSlider::SliderToMaximum);
  EXPECT_EQ(UserDefaults::standard().doubleForKey("scrollSensitivity"), 20);
  slider->triggerAction(QSlider::SliderToMinimum);
  EXPECT_EQ(UserDefaults::standard().doubleForKey("scrollSensitivity"), 1);

  // The slider cannot go below 1, while the label cuts the stored 0.5 down to 0. The two differ on
  // purpose: the label tells what is stored.
  UserDefaults::standard().set("scrollSensitivity", PlistValue(0.5));
  settle();
  EXPECT_EQ(slider->value(), 1);
  EXPECT_EQ(control<QLabel>("settings-scroll-sensitivity-label")->text(), "Scroll Sensitivity: 0");
  // NaN cannot be placed on the slider, so both the slider and the label fall back to 8.
  UserDefaults::standard().set("scrollSensitivity", PlistValue(std::numeric_limits<double>::quiet_NaN()));
  settle();
  EXPECT_EQ(slider->value(), 8);
  EXPECT_EQ(control<QLabel>("settings-scroll-sensitivity-label")->text(), "Scroll Sensitivity: 8");
  // The step starts from the 8 on display, so 9 is stored and the NaN is gone.
  slider->triggerAction(QSlider::SliderSingleStepAdd);
  EXPECT_EQ(UserDefaults::standard().doubleForKey("scrollSensitivity"), 9);

  EXPECT_TRUE(page_->findChild<SettingsResponsivePair*>()->isSideBySide());
}

TEST(SettingsResponsivePair, StacksWithTheControlAtFullWidthWhenSideBySideDoesNotFit) {
  auto* label = new QLabel("Scroll Sensitivity: 20");
  auto* slider = new QSlider(Qt::Horizontal);
  SettingsResponsivePair pair(label, slider);
  // Taken from the label's own size hint, so that the limit holds for whatever font the machine
  // uses. One pixel less must stack the pair, and exactly this width must put it side by side.
  const int needed = label->sizeHint().width() + 12 + 140;
  pair.resize(needed - 1, 80);
  pair.show();
  settle();
  EXPECT_FALSE(pair.isSideBySide());
  // Once stacked, the control gets the whole width instead of the 140 it needs beside the label.
  EXPECT_EQ(slider->width(), needed - 1);
  EXPECT_GT(slider->y(), label->y());
  pair.resize(needed, 80);
  settle();
  EXPECT_TRUE(pair.isSideBySide());
  EXPECT_GE(slider->width(), 140);
  EXPECT_GT(slider->x(), label->x());
}

// The delivery picker depends on the experiment's switch for being enabled, but not for its value:
// the mode outlives switching on and off.
TEST_F(SettingsPage, SwipeDeliveryIsDisabledUntilTheExperimentIsOn) {
  open(1000);
  choose(SettingsPanel::experiments);
  auto* picker = control<VelmoraSegmentedPicker>("settings-swipe-delivery");
  EXPECT_FALSE(picker->isEnabled());
  EXPECT_EQ(picker->value(), "live");
  control<SettingsFullWidthToggleStyle>("settings-trackpad-swipe-controls")->click();
  settle();
  EXPECT_TRUE(picker->isEnabled());
  EXPECT_EQ(picker->value(), "live");
  // Each segment is a button of its own, named after the picker with the mode added at the end.
  control<QPushButton>("settings-swipe-delivery-delayed")->click();
  settle();
  EXPECT_EQ(UserDefaults::standard().stringForKey("easyTrackpadSwipeToDragMode"), "delayed");
  // Switching off keeps the mode; a value outside the two marks neither.
  control<SettingsFullWidthToggleStyle>("settings-trackpad-swipe-controls")->click();
  settle();
  // The picker is disabled again but still shows delayed, so a user who comes back to the
  // experiment finds the earlier choice.
  EXPECT_EQ(picker->value(), "delayed");
  EXPECT_FALSE(picker->isEnabled());
}

// The order under test: the page starts a read, the user saves, and only then does the read end
// with the news that nothing is stored. That outdated answer must not undo what the save has
// shown.
TEST_F(SettingsPage, ALatePresenceReadDoesNotOverwriteALaterSave) {
  // A store whose first read waits (a keyring asking to be unlocked).
  struct Slow {
    // Guards release and item. The read counter is atomic because the test also looks at it
    // without taking the lock.
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> reads{0};
    std::optional<std::string> item;
  };
  // Shared with the store's functions, which may still be running on another thread when the
  // test's own scope ends.
  auto slow = std::make_shared<Slow>();
  SettingsView::PasscodeStore store{[slow]() -> std::optional<std::string> {
                                      std::unique_lock lock(slow->mutex);
                                      if (slow->reads++ == 0) {
                                        // Waiting gives up the lock, and that is what lets the
                                        // save go through in the meantime. The predicate covers a
                                        // release that comes before the wait starts.
                                        slow->cv.wait(lock, [&] { return slow->release; });
                                        return std::nullopt;  // read before the save
                                      }
                                      return slow->item;
                                    },
                                    [slow](const std::string& p) {
                                      std::lock_guard lock(slow->mutex);
                                      slow->item = p;
                                      return true;
                                    },
                                    [slow] {
                                      std::lock_guard lock(slow->mutex);
                                      slow->item.reset();
                                      return true;
                                    }};
  // Set before the page opens, as the passcode controls are shown only while automatic unlock is
  // on.
  UserDefaults::standard().set("autoUnlock", PlistValue(true));
  SettingsView& page = open(1000, 700, store);
  choose(SettingsPanel::connection);
  control<QLineEdit>("settings-device-passcode")->setText("1234");
  control<QPushButton>("settings-save-passcode")->click();
  ASSERT_TRUE(waitIdle());
  // Already true while the first read is still being held back, so it can only come from the save.
  EXPECT_TRUE(page.passcodeSaved());
  {
    // The flag changes under the lock, and the lock is given up before the notify, so the waiting
    // read can neither miss the change nor wake only to block on the lock.
    std::lock_guard lock(slow->mutex);
    slow->release = true;
  }
  slow->cv.notify_all();
  // Later reads return the saved item; only the first one carries the outdated answer.
  velmora::test::waitUntil([&] { return slow->reads >= 2; });
  // Something that must not happen gives no signal to wait for, so the late answer is given many
  // rounds of events in which it could still do harm.
  for (int i = 0; i < 20; ++i) settle();
  EXPECT_TRUE(page.passcodeSaved());
  EXPECT_EQ(control<QLabel>("settings-passcode-status")->text(), "Passcode saved securely");
  EXPECT_TRUE(control<QPushButton>("settings-clear-passcode"));
}

// Without a Secret Service the section says so, and how to start one, as it
// opens rather than after a Save fails.
TEST_F(SettingsPage, AMissingSecretServiceIsToldBeforeAnySave) {
  // The fourth function sets this store apart: it answers true, and the page then shows that the
  // service is missing. Load finds nothing, and save and clear would fail, but the test never asks
  // for either.
  SettingsView::PasscodeStore store{[] { return std::optional<std::string>(); },
                                    [](const std::string&) { return false; }, [] { return false; },
                                    [] { return true; }};
  UserDefaults::standard().set("autoUnlock", PlistValue(true));
  SettingsView& page = open(1000, 700, store);
  choose(SettingsPanel::connection);
  // The answer arrives through the main queue, so the queue is drained on each try. No button has
  // been pressed up to this point.
  ASSERT_TRUE(velmora::test::waitUntil([&] {
    MainQueue::shared().drain();
    return page.passcodeSaveError().has_value();
  }));
  auto* error = control<QLabel>("settings-passcode-error");
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->isVisible());
  EXPECT_EQ(error->text(), MissingServiceText::secretService);
}

// Holds a save open to look at the page in the middle of it, then lets the save fail to see what
// is left on the page.
TEST_F(SettingsPage, WhileAnOperationRunsBothButtonsWait) {
  // The save function waits for this flag on a thread of its own. On the main thread the click
  // below would never return, and the flag could never be set.
  auto gate = std::make_shared<std::atomic<bool>>(false);
  SettingsView::PasscodeStore store{[] { return std::optional<std::string>("1"); },
                                    [gate](const std::string&) {
                                      while (!*gate) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                                      return false;
                                    },
                                    [] { return true; }};
  UserDefaults::standard().set("autoUnlock", PlistValue(true));
  SettingsView& page = open(1000, 700, store);
  choose(SettingsPanel::connection);
  // The stored item has to be seen first, because the Clear button is shown only when there is
  // something to clear.
  velmora::test::waitUntil([&] {
    MainQueue::shared().drain();
    return page.passcodeSaved();
  });
  control<QLineEdit>("settings-device-passcode")->setText("99");
  control<QPushButton>("settings-save-passcode")->click();
  settle();
  // Save and Clear are held back together, so that a second operation cannot overtake the one that
  // is running.
  EXPECT_FALSE(control<QPushButton>("settings-save-passcode")->isEnabled());
  EXPECT_FALSE(control<QPushButton>("settings-clear-passcode")->isEnabled());
  page.clearPasscode();  // ignored while the save runs
  *gate = true;
  ASSERT_TRUE(waitIdle());
  // The failed save keeps the text and says so.
  EXPECT_EQ(control<QLineEdit>("settings-device-passcode")->text(), "99");
  EXPECT_EQ(control<QLabel>("settings-passcode-error")->text(), "Could not save the passcode securely.");
  // The item from before is still in the store, so a failed save must not make the page forget it.
  EXPECT_TRUE(page.passcodeSaved());
}

// The Secret Service's bus outlives the page and its last events: the
// Secret Service client ends the process when its bus goes away.
class SettingsPasscodeKeyring : public SettingsPage {
 protected:
  // Each test fills only the one of these two it needs. The inherited TearDown drops the page
  // before they are destroyed, which keeps the bus alive for as long as the page may use it.
  std::unique_ptr<velmora::test::SecretService> service_;
  std::unique_ptr<velmora::test::SessionBus> emptyBus_;
};

// Takes one passcode through its whole life in a real Secret Service: save, hide, show again,
// clear, and clear once more. The keyring is read by secret-tool, so the page's own word is never
// the only evidence.
TEST_F(SettingsPasscodeKeyring, SavesBlanksExactlyAndClearsWhatTheSecretServiceHolds) {
  // Started before the page is opened, so that the page's first look for a passcode already finds
  // this service.
  service_ = std::make_unique<velmora::test::SecretService>();
  ASSERT_TRUE(service_->ready()) << service_->failure();
  auto lookup = [&] {
    return velmora::test::runCommand(
        {"secret-tool", "lookup", "server", "com.tamsel.Velmora", "user", "devicePasscode"}, {},
        std::chrono::seconds(10), service_->environment());
  };
  LogCapture log;
  SettingsView& page = open(1000, 700, SettingsView::keychainPasscodeStore());
  choose(SettingsPanel::connection);
  EXPECT_FALSE(control("settings-device-passcode"));  // automatic unlock is off
  control<SettingsFullWidthToggleStyle>("settings-auto-unlock")->click();
  settle();
  auto* save = control<QPushButton>("settings-save-passcode");
  // An empty field is nothing to save. The button becomes available with the text set below.
  EXPECT_FALSE(save->isEnabled());
  EXPECT_FALSE(control("settings-clear-passcode"));
  // Blanks at both ends show that nothing is trimmed on the way to the keyring.
  control<QLineEdit>("settings-device-passcode")->setText(" 12 34 ");
  EXPECT_TRUE(save->isEnabled());
  save->click();
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(lookup().out, " 12 34 ");
  // After a successful save the field is emptied, so the passcode does not stay on the page.
  EXPECT_EQ(control<QLineEdit>("settings-device-passcode")->text(), "");
  EXPECT_EQ(control<QLabel>("settings-passcode-status")->text(), "Passcode saved securely");
  ASSERT_TRUE(control<QPushButton>("settings-clear-passcode"));

  // The switch only hides the controls.
  control<SettingsFullWidthToggleStyle>("settings-auto-unlock")->click();
  settle();
  EXPECT_FALSE(control("settings-device-passcode"));
  control<SettingsFullWidthToggleStyle>("settings-auto-unlock")->click();
  settle();
  // Hiding the controls must leave the item in the keyring untouched.
  EXPECT_EQ(lookup().out, " 12 34 ");

  control<QPushButton>("settings-clear-passcode")->click();
  ASSERT_TRUE(waitIdle());
  // secret-tool reports a missing item through its exit code, which tells it apart from an item
  // that is merely empty.
  EXPECT_NE(lookup().exitCode, 0);
  EXPECT_FALSE(control("settings-clear-passcode"));
  EXPECT_EQ(control<QLabel>("settings-passcode-status")->text(), "No passcode stored");
  // Clearing when no item exists succeeds.
  page.clearPasscode();
  ASSERT_TRUE(waitIdle());
  EXPECT_FALSE(page.passcodeSaveError());
  // Looks through everything logged since before the page opened, and without the outer blanks, so
  // a trimmed copy would be found too.
  for (const auto& m : log.messages()) EXPECT_EQ(m.find("12 34"), std::string::npos) << m;
}

// The counterpart of a successful save: the field keeps its text so that the user can try again,
// the error is shown, and the status still says that nothing is stored.
TEST_F(SettingsPasscodeKeyring, AFailingStoreKeepsTheTextAndSaysSo) {
  emptyBus_ = std::make_unique<velmora::test::SessionBus>();  // no Secret Service answers here
  UserDefaults::standard().set("autoUnlock", PlistValue(true));
  SettingsView& page = open(1000, 700, SettingsView::keychainPasscodeStore());
  choose(SettingsPanel::connection);
  control<QLineEdit>("settings-device-passcode")->setText("2468");
  control<QPushButton>("settings-save-passcode")->click();
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(control<QLineEdit>("settings-device-passcode")->text(), "2468");
  EXPECT_EQ(control<QLabel>("settings-passcode-error")->text(), "Could not save the passcode securely.");
  EXPECT_FALSE(page.passcodeSaved());
  EXPECT_EQ(control<QLabel>("settings-passcode-status")->text(), "No passcode stored");
}

// Every toolbar value starts away from its default, so the reset has something to change in each.
// The theme does too, but it has to survive the reset.
TEST_F(SettingsPage, TheToolbarPanelShowsTheClampedLimitAndItsResetKeepsTheTheme) {
  UserDefaults::standard().set("easyToolbarVisibleCommandLimit", PlistValue(std::int64_t(25)));
  UserDefaults::standard().set("easyToolbarBackgroundStyle", PlistValue(std::string("glass")));
  UserDefaults::standard().set("easyFloatingToolbarAnchor", PlistValue(std::string("above")));
  UserDefaults::standard().set("easyToolbarAlwaysVisible", PlistValue(false));
  UserDefaults::standard().set("easyToolbarStyle", PlistValue(std::string("docked")));
  UserDefaults::standard().set("appAppearanceMode", PlistValue(std::string("light")));
  UserDefaults::standard().set("easyToolbarVisibleCommandOrder", PlistValue(std::string("search,home")));
  open(1000, 1400);
  choose(SettingsPanel::toolbar);
  settle();
  // The title and the stepper show the stored 25 held to the maximum of 10.
  EXPECT_EQ(control<QLabel>("settings-visible-toolbar-buttons-title")->text(), "Visible Buttons: 10");
  auto* stepper = control<QSpinBox>("settings-visible-toolbar-buttons");
  EXPECT_EQ(stepper->value(), 10);
  EXPECT_EQ(stepper->minimum(), 1);
  EXPECT_EQ(stepper->maximum(), 10);
  // search and home, then the five commands that neither stored row holds.
  EXPECT_EQ(control<QLabel>("settings-toolbar-counter-visible")->text(), "7/10");
  // Shown clamped, stored as it was until the stepper moves.
  EXPECT_EQ(UserDefaults::standard().integerForKey("easyToolbarVisibleCommandLimit"), 25);
  EXPECT_EQ(control<QComboBox>("settings-toolbar-background")->currentText(), "Glass");
  EXPECT_EQ(control<QComboBox>("settings-control-bar-position")->currentText(), "Above");
  // Steps down from the 10 on display to 9, not from the stored 25. Only now is the stored value
  // replaced.
  stepper->stepDown();
  settle();
  EXPECT_EQ(UserDefaults::standard().integerForKey("easyToolbarVisibleCommandLimit"), 9);

  control<QPushButton>("settings-reset-toolbar-layout")->click();
  settle();
  auto& d = UserDefaults::standard();
  EXPECT_EQ(d.integerForKey("easyToolbarVisibleCommandLimit"), 6);
  EXPECT_EQ(d.stringForKey("easyToolbarCommandOrder"), AppSettings::defaultToolbarCommandOrder());
  EXPECT_EQ(d.stringForKey("easyToolbarVisibleCommandOrder"), AppSettings::defaultToolbarVisibleOrder());
  EXPECT_EQ(d.stringForKey("easyToolbarOverflowCommandOrder"), AppSettings::defaultToolbarOverflowOrder());
  EXPECT_EQ(d.stringForKey("easyToolbarStyle"), "floating");
  EXPECT_TRUE(d.boolForKey("easyToolbarAlwaysVisible"));
  EXPECT_EQ(d.stringForKey("easyFloatingToolbarAnchor"), "below");
  EXPECT_TRUE(d.boolForKey("easyFloatingToolbarAllowsDragging"));
  EXPECT_EQ(d.stringForKey("easyToolbarBackgroundStyle"), "solid");
  EXPECT_EQ(d.stringForKey("appAppearanceMode"), "light");
  // The reset gives six visible commands under a limit of six, and the other eleven of the 17 go
  // to the overflow row.
  EXPECT_EQ(control<QLabel>("settings-toolbar-counter-visible")->text(), "6/6");
  EXPECT_EQ(control<QLabel>("settings-toolbar-counter-overflow")->text(), "11");
  EXPECT_EQ(control<QComboBox>("settings-toolbar-background")->currentText(), "Solid");

  // A stored value outside the set shows no choice until the page puts the default back.
  UserDefaults::standard().set("easyToolbarBackgroundStyle", PlistValue(std::string("neon")));
  // Checked before settle on purpose: the repair is still waiting in the queue, so the box can be
  // caught without a choice.
  EXPECT_EQ(control<QComboBox>("settings-toolbar-background")->currentIndex(), -1);
  settle();
  EXPECT_EQ(UserDefaults::standard().stringForKey("easyToolbarBackgroundStyle"), "solid");
  EXPECT_EQ(control<QComboBox>("settings-toolbar-background")->currentText(), "Solid");
}

// Connects the page to a real updater, which open() does not offer, and checks that each control
// reaches the preference or the updater behind it.
TEST_F(SettingsPage, GeneralAndUpdateControlsReachTheirPreferenceAndTheUpdater) {
  // Removed by hand here and again at the end, so that the test neither depends on nor leaves
  // behind a choice about automatic checks.
  UserDefaults::standard().removeObject(SoftwareUpdater::automaticChecksKey);
  SoftwareUpdater updater(UserDefaults::standard());
  QSignalSpy checks(&updater, &SoftwareUpdater::checkFinished);
  page_ = std::make_unique<SettingsView>(
      &updater, true,
      SettingsView::PasscodeStore{[] { return std::optional<std::string>(); }, [](const std::string&) { return true; },
                                  [] { return true; }});
  page_->resize(1000, 800);
  page_->show();
  settle();
  control<QCheckBox>("settings-always-on-top")->click();
  EXPECT_TRUE(UserDefaults::standard().boolForKey("alwaysOnTop"));
  control<QCheckBox>("settings-general-toolbar-always-visible")->click();
  EXPECT_FALSE(UserDefaults::standard().boolForKey("easyToolbarAlwaysVisible"));
  // Written even when the guide was never hidden.
  control<QPushButton>("settings-reset-tutorials")->click();
  // Reading a missing key as a boolean could give false as well, so the test first asks whether
  // the key exists at all.
  EXPECT_TRUE(UserDefaults::standard().hasObject("easyAirPlayConnectionTutorialHidden"));
  EXPECT_FALSE(UserDefaults::standard().boolForKey("easyAirPlayConnectionTutorialHidden"));

  choose(SettingsPanel::updates);
  auto* automatic = control<QCheckBox>("settings-automatic-updates");
  EXPECT_FALSE(automatic->isChecked());
  automatic->click();
  EXPECT_TRUE(updater.automaticallyChecksForUpdates());
  automatic->click();
  EXPECT_FALSE(updater.automaticallyChecksForUpdates());
  control<QPushButton>("settings-check-for-updates")->click();
  // Counted straight after the click without waiting, so the check has to finish within the click
  // itself.
  EXPECT_EQ(checks.count(), 1);
  // Changed behind the page: the next appearance shows it.
  updater.setAutomaticallyChecksForUpdates(true);
  // Hiding and showing makes the page appear anew, and that is when it reads the updater's setting
  // again.
  page_->hide();
  page_->show();
  settle();
  EXPECT_TRUE(control<QCheckBox>("settings-automatic-updates")->isChecked());
  // The page holds a pointer to the updater, which is local to this test. Leaving the page to
  // TearDown would let it outlive the updater.
  page_.reset();
  UserDefaults::standard().removeObject(SoftwareUpdater::automaticChecksKey);
}

TEST(SettingsShortcutRow, EachRowStacksOnItsOwnWhenItsDescriptionNoLongerFits) {
  ASSERT_EQ(SettingsView::shortcuts().size(), 5u);
  EXPECT_STREQ(SettingsView::shortcuts()[0].keys, "Ctrl+Shift+H");
  EXPECT_STREQ(SettingsView::shortcuts()[3].keys, "Alt+Drag");
  QWidget holder;
  auto* shortKeys = new QLabel("Ctrl+S");
  auto* shortText = new QLabel("Save Screenshot");
  auto* longKeys = new QLabel("Shift+Drag");
  auto* longText = new QLabel("Two-finger Scroll and a good deal more words");
  // The rows are local objects with holder as their parent. As they are declared after it, they
  // are destroyed before it; the other way round, holder would try to delete them itself.
  SettingsShortcutRow shortRow(shortKeys, shortText, &holder);
  SettingsShortcutRow longRow(longKeys, longText, &holder);
  const int shortWidth = QFontMetrics(shortText->font()).horizontalAdvance(shortText->text());
  // Measured with the label's own font: the keys column, the gap and the short text, with 4 pixels
  // to spare. Both rows get this width, so a difference in layout can come only from their
  // descriptions.
  const int width = SettingsShortcutRow::keysWidth + SettingsShortcutRow::wideSpacing + shortWidth + 4;
  holder.show();
  shortRow.resize(width, 40);
  longRow.resize(width, 40);
  settle();
  EXPECT_TRUE(shortRow.isWide());
  EXPECT_FALSE(longRow.isWide());
  longRow.resize(1000, 40);
  settle();
  EXPECT_TRUE(longRow.isWide());
}

// On a read-only or full disk a switch does not move: the page says why and
// shows the stored value; once the disk takes the change again, the words go.
TEST_F(SettingsPage, AChangeThatCannotBeStoredSaysWhyAndTheSwitchKeepsTheStoredValue) {
  using velmora::test::PrivateMounts;
  // The faults need mounts of their own. When a second run of this test inside private mounts has
  // done the work, this process has nothing left to do; only the run on the inside goes on.
  switch (velmora::test::rerunWithPrivateMounts()) {
    case PrivateMounts::unavailable: GTEST_SKIP() << "needs root and unshare";
    case PrivateMounts::ranInside: return;
    case PrivateMounts::inside: break;
  }
  UserDefaults& defaults = UserDefaults::standard();
  const std::filesystem::path folder = defaults.path().parent_path();
  std::string error;
  // The new mount hides the settings file that was there, so the defaults are reloaded. At 64 KiB
  // it is also quickly filled later on.
  ASSERT_TRUE(velmora::test::mountTmpfs(folder, 64 * 1024, error)) << error;
  defaults.reload();
  // Stored while the disk still takes changes, so there is a known value that a failed change has
  // to fall back to.
  ASSERT_TRUE(defaults.set("alwaysOnTop", PlistValue(true)));
  SoftwareUpdater updater(defaults);
  updater.setAutomaticallyChecksForUpdates(false);
  page_ = std::make_unique<SettingsView>(
      &updater, true,
      SettingsView::PasscodeStore{[] { return std::optional<std::string>(); }, [](const std::string&) { return true; },
                                  [] { return true; }});
  page_->resize(1000, 800);
  page_->show();
  settle();
  auto* notice = page_->findChild<QLabel*>("settings-store-notice");
  ASSERT_TRUE(notice);
  EXPECT_FALSE(notice->isVisible());

  // One way for the disk to refuse a change, with the words the user should read for it. An ASSERT
  // inside make ends only that function, not the test.
  struct Fault {
    const char* name;
    std::function<void()> make;
    const char* reason;
  };
  const Fault faults[] = {
      {"read-only", [&] { ASSERT_TRUE(velmora::test::remountTmpfs(folder, true, error)) << error; },
       "the settings folder is read-only"},
      {"full",
       [&] {
         // The folder is still read-only from the case before, so it has to be made writable again
         // before it can be filled. The order of the two cases matters for this reason.
         ASSERT_TRUE(velmora::test::remountTmpfs(folder, false, error)) << error;
         ASSERT_GT(velmora::test::fillDisk(folder), 0u);
       },
       "the disk is full"},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    fault.make();
    // The round before ended on the updates panel, so each round goes back to the general one
    // first.
    choose(SettingsPanel::general);
    auto* onTop = control<QCheckBox>("settings-always-on-top");
    ASSERT_TRUE(onTop);
    onTop->click();
    settle();
    // The click would have switched it off. It stays on because the page goes by what is stored,
    // not by what was clicked.
    EXPECT_TRUE(onTop->isChecked());
    EXPECT_TRUE(defaults.boolForKey("alwaysOnTop"));
    EXPECT_TRUE(notice->isVisible());
    EXPECT_EQ(notice->text().toStdString(),
              std::string("Could not save the change: ") + fault.reason + ". The setting stays as it was.");

    choose(SettingsPanel::updates);
    auto* automatic = control<QCheckBox>("settings-automatic-updates");
    automatic->click();
    settle();
    // The updater stores its choice by a path of its own, so its switch is checked separately: off
    // before the click and off after it.
    EXPECT_FALSE(automatic->isChecked());
    EXPECT_FALSE(updater.automaticallyChecksForUpdates());
  }

  // The folder is already writable since the second fault, so removing the filler is enough for
  // changes to be stored again.
  std::filesystem::remove(folder / "filler");
  choose(SettingsPanel::general);
  control<QCheckBox>("settings-always-on-top")->click();
  settle();
  EXPECT_FALSE(defaults.boolForKey("alwaysOnTop"));
  EXPECT_FALSE(control<QCheckBox>("settings-always-on-top")->isChecked());
  // One stored change is enough to take the words away; the page needs no other sign that the disk
  // has recovered.
  EXPECT_FALSE(notice->isVisible());
}

// Follows the notice through two stages: when the page opens it says that the file could not be
// read and that defaults are in use, and after the first change it also names the place where the
// old file was kept.
TEST_F(SettingsPage, AnUnreadableFileIsToldAtOnceAndTheFirstChangeSaysWhereItWasKept) {
  UserDefaults& defaults = UserDefaults::standard();
  // The text breaks off in the middle of a tag, so no reader can take it for a complete property
  // list.
  velmora::test::writeFile(defaults.path(), "<plist><dict><key>alwaysOnTop</key><tru");
  defaults.reload();
  ASSERT_TRUE(defaults.unreadableReason());
  // The reader's technical reason is kept so that the test can show it never turns up in the
  // notice.
  const std::string readersReason = *defaults.unreadableReason();
  open(1000);
  auto* notice = page_->findChild<QLabel*>("settings-store-notice");
  ASSERT_TRUE(notice);
  // Before any change, in the user's words rather than the reader's.
  EXPECT_TRUE(notice->isVisible());
  EXPECT_NE(notice->text().toStdString().find("could not read its settings file " + defaults.path().string()),
            std::string::npos)
      << notice->text().toStdString();
  EXPECT_NE(notice->text().toStdString().find("started with default settings"), std::string::npos);
  EXPECT_EQ(notice->text().toStdString().find(readersReason), std::string::npos) << notice->text().toStdString();
  control<QCheckBox>("settings-always-on-top")->click();
  settle();
  // The unread file counts as default settings, where this switch is off, so one click has to
  // store true.
  EXPECT_TRUE(defaults.boolForKey("alwaysOnTop"));
  std::vector<std::filesystem::path> kept;
  // The damaged file is set aside under a new name before its place is taken. The rest of that
  // name is not fixed, so the folder is searched by prefix.
  for (const auto& entry : std::filesystem::directory_iterator(defaults.path().parent_path()))
    if (entry.path().filename().string().starts_with("defaults.plist.damaged-")) kept.push_back(entry.path());
  // Exactly one copy, and an ASSERT because the checks below use the first entry.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(notice->isVisible());
  EXPECT_NE(notice->text().toStdString().find("could not read its settings file"), std::string::npos);
  EXPECT_NE(notice->text().toStdString().find(kept[0].string()), std::string::npos) << notice->text().toStdString();
  EXPECT_NE(notice->text().toStdString().find("(it is damaged or not a settings file)"), std::string::npos)
      << notice->text().toStdString();
  // The longer notice replaces the first one. Were it added to it, the same words would appear
  // twice.
  EXPECT_EQ(notice->text().count("could not read"), 1) << notice->text().toStdString();
  EXPECT_EQ(notice->text().toStdString().find(readersReason), std::string::npos) << notice->text().toStdString();
  // Removes the copy so that a later run finds none, and the reload then starts from the readable
  // file that the change has written.
  std::filesystem::remove(kept[0]);
  defaults.reload();
}
