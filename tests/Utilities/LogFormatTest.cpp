/*
 * Checks log text from the format string to the captured line. The first tests cover the
 * conversions and their independence from the process locale, the next ones the loggers'
 * categories and levels, and the last one the LogLine matcher that picks captured lines out by
 * category, tag, fields, keys and words. A LogCapture has to exist before the lines it is to see
 * are logged.
 */
#include <gtest/gtest.h>

#include <clocale>

#include "Utilities/LogFormat.h"
#include "Utilities/VelmoraLogger.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

using namespace velmora;

TEST(LogFormat, RendersTheUnifiedLoggingConversions) {
  struct Case {
    std::string expected;
    std::string actual;
  };
  // A std::string, so that %s is tried with this type as well as with literals.
  std::string name = "phone";
  // Text is shown unless it is marked private. The * in %.*f takes its precision from the argument
  // before the value, so 2 and 5.0 give 5.00. The runtime variant takes its arguments as a list,
  // which lets the last rows try what a format can get wrong: a number for %s is printed, an
  // absent argument becomes <missing>, and a lone % stays.
  const Case cases[] = {
      {"[AppDelegate] main window created reason=launch width=1040.000000 height=700.000000",
       formatLogMessage("[AppDelegate] main window created reason=%{public}s width=%f height=%f", "launch", 1040.0,
                        700.0)},
      {"hasUSB=true hasAirPlay=false", formatLogMessage("hasUSB=%{bool}d hasAirPlay=%{bool}d", true, false)},
      {"secret=<private> name=phone", formatLogMessage("secret=%{private}s name=%s", "1234", name)},
      {"requested=50 applied=10", formatLogMessage("requested=%ld applied=%ld", 50L, 10)},
      {"ratio=0.50 pct=100% hex=ff", formatLogMessage("ratio=%.2f pct=%d%% hex=%x", 0.5, 100, 255u)},
      {"[ 7] [7  ] [007]", formatLogMessage("[%2d] [%-3d] [%03d]", 7, 7, 7)},
      {"neg=-3 big=18446744073709551615", formatLogMessage("neg=%d big=%llu", -3, UINT64_MAX)},
      {"status=-25300", formatLogMessage("status=%d", -25300)},
      {"value=5.00", formatLogMessage("value=%.*f", 2, 5.0)},
      {"text-for-number=12", formatRuntimeLogMessage("text-for-number=%s", {12})},
      {"missing=<missing>", formatRuntimeLogMessage("missing=%s", {})},
      {"trailing %", formatRuntimeLogMessage("trailing %", {})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(LogFormat, NumbersIgnoreTheProcessLocale) {
  // A null locale only asks for the current name and changes nothing.
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  // Copied at once, because a later setlocale call may overwrite the string it returned.
  std::string saved = previous ? previous : "C";
  // Either locale writes 1.5 as "1,5". The second is tried only if the first is not installed, and
  // a failed call leaves the locale as it was.
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "fr_FR.UTF-8")) {
    VELMORA_SKIP_UNLESS_CI() << "no locale with a decimal comma on this machine";
  }
  EXPECT_EQ(formatLogMessage("%.3f %g", 1.5, 0.25), "1.500 0.25");
  // The locale belongs to the whole process, so it must not stay changed for later tests.
  std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(VelmoraLogger, CategoriesCarryTheSubsystemAndTheirExactNames) {
  // The broadcast logger is the one whose category, ReplayKit, does not follow its method name.
  const std::pair<const Logger*, const char*> table[] = {
      {&VelmoraLogger::ui(), "UI"},
      {&VelmoraLogger::input(), "Input"},
      {&VelmoraLogger::network(), "Network"},
      {&VelmoraLogger::autoLaunch(), "AutoLaunch"},
      {&VelmoraLogger::menuBar(), "MenuBar"},
      {&VelmoraLogger::unlock(), "Unlock"},
      {&VelmoraLogger::easyMode(), "EasyMode"},
      {&VelmoraLogger::broadcast(), "ReplayKit"},
      {&VelmoraLogger::airPlay(), "AirPlay"},
      {&VelmoraLogger::video(), "Video"},
      {&VelmoraLogger::iosScreenCapture(), "IOSScreenCapture"},
      {&VelmoraLogger::frameDiagnostics(), "FrameDiagnostics"},
      {&VelmoraLogger::agent(), "Agent"},
      {&VelmoraLogger::automation(), "Automation"},
  };
  for (auto [logger, category] : table) {
    EXPECT_EQ(logger->subsystem(), "com.tamsel.Velmora");
    EXPECT_EQ(logger->category(), category);
    // Wrapped in std::string so that the texts are compared and not the pointers.
    EXPECT_EQ(std::string(logger->qtCategory().categoryName()), std::string("com.tamsel.Velmora.") + category);
  }
  // Repeated calls return the same object, so a reference to a logger can be kept.
  EXPECT_EQ(&VelmoraLogger::airPlay(), &VelmoraLogger::airPlay());
}

TEST(VelmoraLogger, WritesUnderItsCategoryAtItsLevel) {
  velmora::test::LogCapture capture;
  VelmoraLogger::airPlay().info("[Test] value=%d", 4);
  VelmoraLogger::unlock().error("Keychain write failed: %d", -25291);
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].category, "com.tamsel.Velmora.AirPlay");
  EXPECT_EQ(lines[0].type, QtInfoMsg);
  EXPECT_EQ(lines[0].message, "[Test] value=4");
  EXPECT_EQ(lines[1].category, "com.tamsel.Velmora.Unlock");
  // An error arrives as a Qt warning, not as a critical message.
  EXPECT_EQ(lines[1].type, QtWarningMsg);
}

// What tests match log lines by: a near miss must not pass for the line.
TEST(LogCaptureMatcher, MatchesCategoryTagFieldsAndWordsNotNearMisses) {
  using velmora::test::LogLine;
  const std::string ui = "com.tamsel.Velmora.UI";
  // Holds the hard cases: a value with a space and a comma inside brackets, values with hyphens,
  // and "linkID", whose ending "ID" must not pass for a key. A category is matched by the part
  // after the subsystem, so "UI" fits but "Velmora.UI" does not.
  const std::string line = "[Window] close requested reason=not-now linkID=guide size=(640, 400) branch=close-window";
  struct Case {
    LogLine expected;
    bool matches;
  } cases[] = {
      {{.category = "UI", .tag = "Window", .fields = {{"reason", "not-now"}, {"branch", "close-window"}}}, true},
      {{.fields = {{"size", "(640, 400)"}}}, true},
      {{.keys = {"linkID"}}, true},
      {{.category = "AirPlay"}, false},
      {{.category = "Velmora.UI"}, false},
      {{.tag = "Win"}, false},
      {{.fields = {{"reason", "not"}}}, false},
      {{.fields = {{"ID", "guide"}}}, false},
      {{.fields = {{"branch", "close"}}}, false},
      {{.keys = {"ID"}}, false},
      {{.values = {"requested"}}, true},
      {{.values = {"request"}}, false},
  };
  // Members left empty in an expected line set no condition.
  for (const auto& c : cases)
    EXPECT_EQ(c.expected.matches(ui, line), c.matches)
        << c.expected.category << " [" << c.expected.tag << "] " << c.expected.fields.size();

  velmora::test::LogCapture capture;
  VelmoraLogger::ui().info("[Window] opened linkID=%{public}s", "guide");
  VelmoraLogger::ui().info("[Window] opened linkID=%{public}s", "other");
  // Asking for a key accepts any value, so both lines count; the field below picks out just the
  // second.
  EXPECT_EQ(capture.countLines(LogLine{.category = "UI", .tag = "Window", .keys = {"linkID"}}), 2u);
  EXPECT_TRUE(capture.has({.tag = "Window", .fields = {{"linkID", "other"}}}));
  EXPECT_FALSE(capture.has({.category = "Video", .tag = "Window"}));
}
