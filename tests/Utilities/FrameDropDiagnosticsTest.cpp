/*
 * Writes records through the one FrameDropDiagnostics object of the process, flushes them and has
 * a Python script read the file back, so the format is checked by a second JSON reader. The file
 * keeps growing from test to test, which is why tests use event names of their own or look up the
 * latest match, and why counts over the whole file are only lower bounds. Other tests read the
 * summaries that go to the unified log, or the recent lines.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "Utilities/FrameDropDiagnostics.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

using namespace velmora;
using velmora::test::python;
using velmora::test::runCommand;
using velmora::test::sourcePath;

namespace {

// Flushes first, so that records still on their way are in the file when the script opens it.
// Output that is not JSON makes the parse throw, which fails the test.
nlohmann::json readWithPython() {
  FrameDropDiagnostics::shared().flush();
  auto r = runCommand(
      {python(), sourcePath("tests/peers/read_event_log.py"), FrameDropDiagnostics::shared().logURL().string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return nlohmann::json::parse(r.out);
}

// Keeps overwriting the result, so the newest record of that event wins over older ones. When
// there is none the result is a JSON null.
nlohmann::json lastRecord(const std::string& event) {
  nlohmann::json all = readWithPython();
  nlohmann::json found;
  for (const auto& rec : all["records"])
    if (rec["event"] == event) found = rec;
  return found;
}

std::string repeated(const std::string& unit, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += unit;
  return out;
}

}  // namespace

TEST(FrameDropDiagnostics, PythonReadsEveryLineAsAnEightMemberRecordStartingWithSessionStart) {
  auto& log = FrameDropDiagnostics::shared();
  log.recordLifecycle("app", "pythonCheck", "checked by python", {{"path", "/a/b"}, {"n", "1"}}, "info");
  nlohmann::json all = readWithPython();
  EXPECT_TRUE(all["problems"].empty()) << all["problems"].dump();
  // At least the session start and the record above; tests that ran earlier may have added more.
  ASSERT_GE(all["events"].size(), 2u);
  EXPECT_EQ(all["events"][0], "sessionStart");
  const auto& first = all["records"][0];
  EXPECT_EQ(first["source"], "diagnostics");
  EXPECT_EQ(first["details"]["reason"], "frame diagnostics initialized");
  EXPECT_EQ(first["details"]["path"], log.logURL().string());
  EXPECT_EQ(first["sessionID"].get<std::string>().size(), 36u);
  EXPECT_EQ(first["processIdentifier"], static_cast<int>(getpid()));
  EXPECT_TRUE(first["uptimeSeconds"].is_number());
  EXPECT_EQ(first["timestamp"].get<std::string>().size(), 24u);  // YYYY-MM-DDTHH:MM:SS.sssZ

  struct stat st {};
  ASSERT_EQ(stat(log.logURL().c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(FrameDropDiagnostics::diagnosticsDirectoryURL().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Slashes are written escaped, as the platform's encoder does.
  EXPECT_NE(velmora::test::readFile(log.logURL()).find("\"\\/a\\/b\""), std::string::npos);
}

TEST(FrameDropDiagnostics, ValuesAreCutAt512CharactersAndLineBreaksEscaped) {
  // "e" plus a combining accent is one character of two code points.
  const std::string accented = "e\xcc\x81";
  auto& log = FrameDropDiagnostics::shared();
  log.recordLifecycle("test", "cutCheck", "r",
                      {{"exact", std::string(512, 'x')},
                       {"over", std::string(513, 'y')},
                       {"clusters", repeated(accented, 513)},
                       {"lines", "a\nb\r\nc"}},
                      "info");
  auto rec = lastRecord("cutCheck");
  EXPECT_EQ(rec["details"]["exact"], std::string(512, 'x'));
  // The suffix comes on top of the 512 kept characters and is not counted among them.
  EXPECT_EQ(rec["details"]["over"], std::string(512, 'y') + "...truncated");
  // 513 accented letters are 1026 code points and 1539 bytes. Keeping 512 whole ones shows that
  // the limit counts neither code points nor bytes, and that no accent is parted from its letter.
  EXPECT_EQ(rec["details"]["clusters"], repeated(accented, 512) + "...truncated");
  // This is the text after JSON decoding, so the backslashes belong to the value itself: line
  // breaks are replaced before the record is encoded.
  EXPECT_EQ(rec["details"]["lines"], "a\\nb\\r\\nc");
}

TEST(FrameDropDiagnostics, EachRecordKindSetsItsOwnMembers) {
  auto& log = FrameDropDiagnostics::shared();
  log.recordLifecycle("s", "lifecycleCheck", "the argument", {{"reason", "from details"}}, "Warning");
  auto lifecycle = lastRecord("lifecycleCheck");
  // The reason argument replaces a "reason" given in the details.
  EXPECT_EQ(lifecycle["details"]["reason"], "the argument");
  EXPECT_EQ(lifecycle["severity"], "Warning");

  log.recordDrop("dropSource", "decode", "late", {{"stage", "x"}, {"reason", "y"}, {"frame", "9"}});
  auto drop = lastRecord("drop");
  EXPECT_EQ(drop["severity"], "warning");
  // Comparing the whole object shows that the arguments replace the entries of the same name, that
  // "frame" passes through, and that nothing else is added.
  EXPECT_EQ(drop["details"], (nlohmann::json{{"stage", "decode"}, {"reason", "late"}, {"frame", "9"}}));

  log.recordWindow("windowSource", "timer", 5, {{"trigger", "x"}, {"windowSeconds", "y"}, {"fps", "30"}});
  auto window = lastRecord("window");
  EXPECT_EQ(window["severity"], "info");
  // The number of seconds is stored as text with two decimals, so 5 becomes "5.00".
  EXPECT_EQ(window["details"], (nlohmann::json{{"trigger", "timer"}, {"windowSeconds", "5.00"}, {"fps", "30"}}));
}

TEST(FrameDropDiagnostics, SummarisesEachRecordInTheUnifiedLogAtItsLevel) {
  auto& log = FrameDropDiagnostics::shared();  // its own first record stays out of the capture
  velmora::test::LogCapture capture;
  const std::string file = log.logURL().string();
  log.recordLifecycle("src", "levels", "r", {{"b", "2"}, {"a", "1"}}, "error");
  log.recordLifecycle("src", "levels", "r", {}, "Warning");
  log.recordDrop("src", "stage", "why", {});
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  // Details come out in key order, although b was given first, followed by the reason and the
  // file.
  EXPECT_EQ(lines[0].message, "[FrameDiagnostics] event=levels source=src a=1 b=2 reason=r file=" + file);
  EXPECT_EQ(lines[0].type, QtWarningMsg);
  EXPECT_EQ(lines[1].type, QtInfoMsg);  // "Warning" is not "warning"
  EXPECT_EQ(lines[2].type, QtWarningMsg);
  EXPECT_EQ(lines[0].category, "com.tamsel.Velmora.FrameDiagnostics");
  EXPECT_EQ(FrameDropDiagnostics::summary({}), "");
}

TEST(FrameDropDiagnostics, RecentLinesGivesTheLastMatchesOldestFirst) {
  auto& log = FrameDropDiagnostics::shared();
  // Of the reasons n1 to n5, a limit of three must leave n3, n4 and n5.
  for (int i = 1; i <= 5; ++i) log.recordLifecycle("recent", "recentCheck", "n" + std::to_string(i), {}, "info");
  log.flush();
  auto lines = FrameDropDiagnostics::recentLines("recentCheck", 3);
  ASSERT_EQ(lines.size(), 3u);
  // The quotes in the searched text tie the match to the whole value.
  EXPECT_NE(lines[0].find("\"n3\""), std::string::npos);
  EXPECT_NE(lines[2].find("\"n5\""), std::string::npos);
  EXPECT_TRUE(FrameDropDiagnostics::recentLines("recentCheck", 0).empty());
  // An empty search text matches nothing, though it would be found in any line.
  EXPECT_TRUE(FrameDropDiagnostics::recentLines("", 10).empty());
  EXPECT_EQ(FrameDropDiagnostics::format(5, 2), "5.00");
  // The last digit is rounded, not cut off: 1.23456 gives 1.235.
  EXPECT_EQ(FrameDropDiagnostics::format(1.23456, 3), "1.235");
}
