/*
 * Tests the diagnostic trace file and the throttled latency lines written into it. The switch, the
 * path and the time source are process-wide, so the fixture points them at a temporary folder
 * before each test and resets them afterwards. Writing may lag behind log(), so a test has to
 * flush before it looks at the file. Configuring the path again starts a new attempt to open it,
 * which the refusal test uses to go through several kinds of file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "Platform/Queues/TimeSource.h"
#include "Utilities/QVMFileDiagnostics.h"
#include "Utilities/QVMLowLatencyDiagnostics.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

using namespace velmora;
using namespace std::chrono_literals;
using velmora::test::readFile;
using velmora::test::TempDir;

namespace {

// Returns only lines that end in a line feed; a last piece without one is left out.
std::vector<std::string> traceLines(const std::filesystem::path& file) {
  QVMFileDiagnostics::flush();
  std::string text = readFile(file);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  return lines;
}

// The message without its "[time] " prefix.
std::string message(const std::string& line) {
  // Matches a UTC time to the second. A line without it is reported as a failure and returned
  // unchanged.
  static const std::regex prefix(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\] )");
  EXPECT_TRUE(std::regex_search(line, prefix)) << line;
  return std::regex_replace(line, prefix, "");
}

class TraceFile : public ::testing::Test {
 protected:
  void SetUp() override { QVMFileDiagnostics::configureForTesting(true, file_); }
  // Switches tracing off before the temporary folder goes away, so later tests cannot write there.
  void TearDown() override {
    QVMFileDiagnostics::configureForTesting(false, QVMFileDiagnostics::defaultPath());
    QVMLowLatencyDiagnostics::setTimeSourceForTesting(nullptr);
  }
  TempDir dir_;
  // Built from dir_, so it must stay declared after it.
  std::filesystem::path file_ = dir_ / "qvm-diag.txt";
};

}  // namespace

TEST_F(TraceFile, SwitchedOffWritesNothingAndCreatesNoFile) {
  QVMFileDiagnostics::configureForTesting(false, file_);
  QVMFileDiagnostics::log("hello");
  // Even a forced stage writes nothing while tracing is off.
  QVMLowLatencyDiagnostics::logStage("s", "src", std::nullopt, {}, 1, true);
  QVMFileDiagnostics::flush();
  EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST_F(TraceFile, StartsEmptyPrivateAndTimeStampsEachLine) {
  velmora::test::writeFile(file_, "left by an earlier run\n");
  ::chmod(file_.c_str(), 0644);
  QVMFileDiagnostics::log("first");
  // A line feed inside a message is written as it is, so the continuation becomes a third line
  // with no time of its own.
  QVMFileDiagnostics::log("second\ncontinued");
  auto lines = traceLines(file_);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(message(lines[0]), "first");
  EXPECT_EQ(message(lines[1]), "second");
  EXPECT_EQ(lines[2], "continued");
  struct stat st {};
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // an existing file keeps its mode but is emptied
}

TEST_F(TraceFile, NewFileIsCreatedForTheUserOnly) {
  QVMFileDiagnostics::log("x");
  QVMFileDiagnostics::flush();
  struct stat st {};
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TraceFile, RefusesALinkOrANonRegularFileWithOneLogLine) {
  auto target = dir_ / "victim";
  velmora::test::writeFile(target, "precious");
  std::filesystem::create_symlink(target, file_);
  velmora::test::LogCapture capture;
  QVMFileDiagnostics::configureForTesting(true, file_);
  QVMFileDiagnostics::log("one");
  QVMFileDiagnostics::log("two");
  QVMFileDiagnostics::flush();
  EXPECT_EQ(readFile(target), "precious");
  // Counts all refusals since the capture began, so the expected number rises by one with each
  // refused file.
  auto refusals = [&] {
    int n = 0;
    for (const auto& m : capture.messages())
      if (m.find("[QVMFileDiagnostics] trace file refused") != std::string::npos) ++n;
    return n;
  };
  // Two messages but one report: after a refusal, later messages are dropped silently until the
  // path is configured again.
  EXPECT_EQ(refusals(), 1);

  // A hard link to the user's own file is not followed into it.
  std::filesystem::remove(file_);
  std::filesystem::create_hard_link(target, file_);
  QVMFileDiagnostics::configureForTesting(true, file_);
  QVMFileDiagnostics::log("linked");
  QVMFileDiagnostics::flush();
  EXPECT_EQ(readFile(target), "precious");
  EXPECT_EQ(refusals(), 2);

  auto fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  QVMFileDiagnostics::configureForTesting(true, fifo);
  QVMFileDiagnostics::log("three");
  QVMFileDiagnostics::flush();  // returns: a FIFO is neither waited on nor written
  EXPECT_EQ(refusals(), 3);

  // Only root may give a file to another user, so this case is left out for other accounts.
  if (geteuid() == 0) {  // a file planted by another user is refused too
    auto foreign = dir_ / "foreign";
    velmora::test::writeFile(foreign, "theirs");
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    QVMFileDiagnostics::configureForTesting(true, foreign);
    QVMFileDiagnostics::log("four");
    QVMFileDiagnostics::flush();
    EXPECT_EQ(refusals(), 4);
    EXPECT_EQ(readFile(foreign), "theirs");
  }
}

// The trace's own folder is private: the runtime folder when it is the
// user's own, else one made in the cache; never the shared temporary folder.
TEST(TraceFileFolder, IsTheUsersPrivateRuntimeOrCacheFolder) {
  TempDir dir;
  std::filesystem::create_directories(dir / "runtime");
  const auto previousRuntime = qgetenv("XDG_RUNTIME_DIR"), previousCache = qgetenv("XDG_CACHE_HOME");
  qputenv("XDG_CACHE_HOME", QByteArray::fromStdString((dir / "cache").string()));
  qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString((dir / "runtime").string()));
  // With access for the owner alone the runtime folder is accepted; opening it to everybody below
  // makes the cache the next choice.
  std::filesystem::permissions(dir / "runtime", std::filesystem::perms::owner_all);
  EXPECT_EQ(QVMFileDiagnostics::defaultPath(), dir / "runtime" / "qvm-diag.txt");
  std::filesystem::permissions(dir / "runtime", std::filesystem::perms::all);
  EXPECT_EQ(QVMFileDiagnostics::defaultPath(), dir / "cache" / "velmora" / "qvm-diag.txt");
  struct stat st {};
  // defaultPath() itself created this folder, since the test made only "runtime".
  ASSERT_EQ(::lstat((dir / "cache" / "velmora").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::filesystem::permissions(dir / "cache" / "velmora", std::filesystem::perms::all);
  // With both folders open to others there is no path at all, instead of a fallback to a shared
  // place.
  EXPECT_TRUE(QVMFileDiagnostics::defaultPath().empty());
  qputenv("XDG_RUNTIME_DIR", previousRuntime);
  qputenv("XDG_CACHE_HOME", previousCache);
  // qgetenv returns an empty array for a variable that was not set, so an empty old value is
  // removed instead of being left set to nothing.
  if (previousRuntime.isEmpty()) qunsetenv("XDG_RUNTIME_DIR");
  if (previousCache.isEmpty()) qunsetenv("XDG_CACHE_HOME");
}

TEST_F(TraceFile, EmptiesItselfOnceTheOffsetPassesEightMebibytes) {
  const std::string big(1024 * 1024, 'z');
  // Eight messages of one mebibyte, each with its time prefix and line feed, end slightly above
  // eight mebibytes.
  for (int i = 0; i < 8; ++i) QVMFileDiagnostics::log(big);
  QVMFileDiagnostics::flush();
  // The message that crosses the limit is still written whole; the file is emptied only when the
  // next one comes.
  EXPECT_GT(std::filesystem::file_size(file_), QVMFileDiagnostics::maximumSize);
  QVMFileDiagnostics::log("after");
  auto lines = traceLines(file_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(message(lines[0]), "after");
}

TEST_F(TraceFile, LatencyStagesAreThrottledPerKeyAndFormatted) {
  // This time stands still until the test advances it, so the throttling does not depend on the
  // speed of the machine.
  auto time = std::make_shared<ManualTimeSource>();
  QVMLowLatencyDiagnostics::setTimeSourceForTesting(time);
  QVMLowLatencyDiagnostics::logStage("present-enqueue", "sampleLayer", std::nullopt, {{"b", "2"}, {"a", "1"}}, 1,
                                     false);
  time->advance(500ms);
  QVMLowLatencyDiagnostics::logStage("present-enqueue", "sampleLayer", std::nullopt, {}, 1, false);  // throttled
  // A forced line is written inside the interval and starts the interval anew. The line after the
  // next advance, at 1.5 seconds, is therefore measured from 0.5 and not from 0, and being exactly
  // one second later is enough.
  QVMLowLatencyDiagnostics::logStage("present-enqueue", "sampleLayer", 7, {{"a", "1"}}, 1, true);   // forced
  QVMLowLatencyDiagnostics::logStage("decode", "sampleLayer", std::nullopt, {}, 1, false);           // other key
  time->advance(1s);  // exactly the interval after the forced line
  QVMLowLatencyDiagnostics::logStage("present-enqueue", "sampleLayer", std::nullopt, {}, 1, false);
  auto lines = traceLines(file_);
  ASSERT_EQ(lines.size(), 4u);
  // Details are sorted by key, and the sequence number comes before them only when one is given.
  EXPECT_EQ(message(lines[0]), "[Latency] source=sampleLayer stage=present-enqueue a=1 b=2");
  EXPECT_EQ(message(lines[1]), "[Latency] source=sampleLayer stage=present-enqueue seq=7 a=1");
  EXPECT_EQ(message(lines[2]), "[Latency] source=sampleLayer stage=decode");
  EXPECT_EQ(message(lines[3]), "[Latency] source=sampleLayer stage=present-enqueue");
}
