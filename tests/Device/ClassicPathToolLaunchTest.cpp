// classic-path-tool setup-check and launch, driven from outside.
#include <gtest/gtest.h>
#include <signal.h>

#include <QProcess>
#include <nlohmann/json.hpp>

#include "Device/FakeDeveloperTools.h"
#include "Device/WDABuildCache.h"
#include "support/TestPaths.h"
#include "support/TestServices.h"

using namespace velmora;
using json = nlohmann::json;

namespace {

std::string classicPathTool() { return velmora::test::binaryDir() + "/tests/tools/classic-path-tool"; }

// Runs `launch` until the server runs, then ends it with SIGTERM; the JSON lines it printed.
std::vector<json> launchUntilRunning(const std::vector<std::string>& options) {
  // The tool runs as a separate process, as a user would start it, so the test sees only its
  // output, its exit code and the files it leaves.
  QProcess tool;
  QStringList arguments{"launch", "--udid", "00008110-000A1B2C3D4E5F60"};
  for (const auto& o : options) arguments << QString::fromStdString(o);
  tool.start(QString::fromStdString(classicPathTool()), arguments);
  EXPECT_TRUE(tool.waitForStarted());
  std::vector<json> lines;
  // Ends at the first line whose state is "running". The default in value() makes a line without a
  // "state" key count as not running instead of throwing.
  while (lines.empty() || lines.back().value("state", "") != "running") {
    // A complete line may already be buffered, and waitForReadyRead reports only newly arriving
    // data, so canReadLine is asked first. After half a line the inner loop reads nothing and the
    // wait starts again. Twenty seconds of silence, or the end of the tool, leaves the loop with
    // the lines read so far.
    if (!tool.canReadLine() && !tool.waitForReadyRead(20000)) break;
    while (tool.canReadLine()) lines.push_back(json::parse(tool.readLine().toStdString()));
  }
  velmora::test::signalProcess(tool.processId(), SIGTERM);
  EXPECT_TRUE(tool.waitForFinished(10000));
  // Exit code 0 after SIGTERM means the tool handles the signal and ends by itself.
  EXPECT_EQ(tool.exitCode(), 0);
  return lines;
}

}  // namespace

TEST(ClassicPathTool, SetupCheckOnThisMachineStopsAtTheDeveloperTools) {
  auto result = test::runCommand({classicPathTool(), "setup-check"});
  EXPECT_EQ(result.exitCode, 1);
  // The whole output is parsed at once, so it has to be exactly one JSON document; a second one
  // would throw.
  const auto line = json::parse(result.out);
  EXPECT_EQ(line["xcodeInstalled"],
            (json{{"status", "failed"}, {"reason", "Install the required Apple developer components, then retry."}}));
  for (const char* later : {"xcodeCliReady", "iosPlatformInstalled", "signingCertificateFound"})
    EXPECT_EQ(line[later], (json{{"status", "failed"}, {"reason", "Requires Apple developer components"}})) << later;
  EXPECT_EQ(line["detectedTeamNames"], json::array());
}

TEST(ClassicPathTool, LaunchBuildsFirstThenStartsFromTheCache) {
  test::FakeDeveloperTools tools;
  test::TempDir resources{"velmora-resources"};
  std::filesystem::create_directories(resources / "WebDriverAgent/WebDriverAgent.xcodeproj");
  tools.script("xcrun", test::kFakeXcrunBuildAndServe);
  tools.answer("xcodebuild", 0, "Xcode 15.2\nBuild version 15C500b\n");
  tools.answer("security", 0, "  1) 1111 \"Apple Development: Jane (TEAMBBBBBB)\"\n");
  // The tools folder set by FakeDeveloperTools holds only inside this process, so the child must
  // be given it as an option.
  const std::vector<std::string> options{"--developer-tools", tools.path().string(), "--resources",
                                         resources.path().string()};

  // Collapses runs of the same state, because a state can be reported several times: idle,
  // building, building, launching becomes idle, building, launching.
  auto states = [](const std::vector<json>& lines) {
    std::vector<std::string> list;
    for (const auto& l : lines)
      if (list.empty() || list.back() != l["state"]) list.push_back(l["state"]);
    return list;
  };
  auto first = launchUntilRunning(options);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(states(first), (std::vector<std::string>{"idle", "building", "launching", "running"}));
  EXPECT_TRUE(first.back()["isFirstBuild"]);
  EXPECT_TRUE(std::any_of(first.begin(), first.end(),
                          [](const json& l) { return l["buildActivity"] == "Compiling Foo.swift"; }));
  EXPECT_TRUE(std::filesystem::exists(WDABuildCache::cacheDirectory() / "cache_key.txt"));

  // Runs with the same options and nothing cleaned up in between, so the first launch must come
  // before it: its build is what lets this one skip idle and building.
  auto second = launchUntilRunning(options);
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(states(second), (std::vector<std::string>{"launching", "running"}));
  EXPECT_FALSE(second.back()["isFirstBuild"]);
  EXPECT_NE(tools.calls().find("test-without-building"), std::string::npos);
}
