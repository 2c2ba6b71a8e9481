/*
 * Checks when a stored WebDriverAgent build counts as reusable: a key made of tool version,
 * project version and team is saved and later compared with a newly computed one, and a test run
 * file must exist among the products. Deletion and the build log are covered too. The functions
 * under test are static, so their state lies in the cache folder, the resource folder, the user
 * defaults and the fake xcodebuild. The fixture gives each test fresh folders and clears the
 * stored team before and after it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include <thread>

#include "Device/FakeDeveloperTools.h"
#include "Device/WDABuildCache.h"
#include "Platform/Storage/UserDefaults.h"
#include "Utilities/ApplicationResources.h"

using namespace velmora;
namespace fs = std::filesystem;

namespace {

// A private data home and resources folder, a fake build tool and no team.
class WDABuildCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ApplicationResources::setFolder(resources_.path());
    UserDefaults::standard().removeObject("selectedTeamID");
    // The blank line is deliberate: the key joins the other two with a hyphen, giving "Xcode
    // 15.2-Build version 15C500b".
    tools_.answer("xcodebuild", 0, "Xcode 15.2\n\nBuild version 15C500b\n");
  }
  void TearDown() override {
    ApplicationResources::setFolder(std::nullopt);
    UserDefaults::standard().removeObject("selectedTeamID");
  }
  void addProject(const std::string& version) {
    fs::create_directories(resources_ / "WebDriverAgent/WebDriverAgent.xcodeproj");
    if (!version.empty()) test::writeFile(resources_ / "WebDriverAgent/.wda_version", version);
  }
  // Worked out on each call, because the cache directory follows the environment.
  fs::path products() { return WDABuildCache::cacheDirectory() / "DerivedData/Build/Products"; }
  void addTestRun() {
    fs::create_directories(products());
    test::writeFile(products() / "WebDriverAgentRunner_iphoneos17.0-arm64.xctestrun", "plist");
  }

  test::TempDir dataHome_{"velmora-data"};
  test::ScopedEnvironment xdg_{"XDG_DATA_HOME", dataHome_.path().string()};
  test::TempDir resources_{"velmora-resources"};
  test::FakeDeveloperTools tools_;
};

}  // namespace

TEST_F(WDABuildCacheTest, KeyFormsFromToolVersionProjectAndTeam) {
  EXPECT_EQ(WDABuildCache::cacheDirectory(), dataHome_.path() / "Velmora/WDABuild");
  EXPECT_EQ(WDABuildCache::computeCacheKey(), "xcode:Xcode 15.2-Build version 15C500b|wda:unknown|team:unknown");

  addProject(" \n\t \n");  // white space only: the project's time counts instead
  struct stat info {};
  // The key holds whole seconds since the epoch. stat gives them directly, while the clock behind
  // fs::last_write_time may count from another start.
  ASSERT_EQ(::stat((resources_ / "WebDriverAgent/WebDriverAgent.xcodeproj").c_str(), &info), 0);
  // A stored but empty team ends the key in "team:", which differs from "team:unknown" when
  // nothing is stored.
  UserDefaults::standard().set("selectedTeamID", PlistValue(std::string()));
  EXPECT_EQ(WDABuildCache::computeCacheKey(),
            "xcode:Xcode 15.2-Build version 15C500b|wda:" + std::to_string(info.st_mtim.tv_sec) + "|team:");

  test::writeFile(resources_ / "WebDriverAgent/.wda_version", "\n 7.1.0 \n");
  UserDefaults::standard().set("selectedTeamID", PlistValue(std::string("ABCDE12345")));
  tools_.answer("xcodebuild", 1, "");  // a failing tool still yields a key
  // White space around 7.1.0 is trimmed, and a usable version takes precedence over the project's
  // time.
  EXPECT_EQ(WDABuildCache::computeCacheKey(), "xcode:|wda:7.1.0|team:ABCDE12345");
  EXPECT_NE(tools_.calls().find("xcodebuild\n-version\n--"), std::string::npos);
}

TEST_F(WDABuildCacheTest, NoBuildToolMeansNoKeyAndNoValidCache) {
  // A tool that cannot be started gives no key at all, unlike one that runs and fails.
  ProcessRunner::setToolsFolder((dataHome_ / "nothing-here").string());
  // With a test run in place, the missing key is the only reason left for an invalid cache.
  addTestRun();
  EXPECT_EQ(WDABuildCache::computeCacheKey(), std::nullopt);
  WDABuildCache::writeCacheKey();
  EXPECT_FALSE(fs::exists(WDABuildCache::cacheDirectory() / "cache_key.txt"));
  EXPECT_FALSE(WDABuildCache::isCacheValid());
}

TEST_F(WDABuildCacheTest, ValidityFollowsTestRunAndKey) {
  addProject("1.0");
  WDABuildCache::writeCacheKey();
  EXPECT_FALSE(WDABuildCache::isCacheValid());  // key matches, but no test run
  addTestRun();
  EXPECT_TRUE(WDABuildCache::isCacheValid());

  const auto key = test::readFile(WDABuildCache::cacheDirectory() / "cache_key.txt");
  EXPECT_EQ(key.find('\n'), std::string::npos);
  // A newline at the end of the stored key must not make it differ from the computed one.
  test::writeFile(WDABuildCache::cacheDirectory() / "cache_key.txt", key + "\n");
  EXPECT_TRUE(WDABuildCache::isCacheValid());

  // The file still says "team:unknown" while the computed key now ends in "team:OTHER12345".
  // Removing the value makes them match again, so the next invalid result is owed to the deleted
  // products.
  UserDefaults::standard().set("selectedTeamID", PlistValue(std::string("OTHER12345")));
  EXPECT_FALSE(WDABuildCache::isCacheValid());
  UserDefaults::standard().removeObject("selectedTeamID");

  WDABuildCache::appendBuildLog("kept");
  WDABuildCache::clearDerivedData();
  EXPECT_FALSE(WDABuildCache::isCacheValid());
  EXPECT_TRUE(fs::exists(WDABuildCache::cacheDirectory() / "cache_key.txt"));
  EXPECT_EQ(WDABuildCache::readBuildLog(200), "kept");

  WDABuildCache::invalidate();
  EXPECT_FALSE(fs::exists(WDABuildCache::cacheDirectory()));
}

TEST_F(WDABuildCacheTest, DeletionsStayInsideTheCacheFolderAndFollowNoLinks) {
  test::TempDir outside{"velmora-outside"};
  test::writeFile(outside / "precious", "x");
  fs::create_directories(WDABuildCache::cacheDirectory());
  // The folder to be cleared is itself a link here, so the link has to go while its target keeps
  // its content.
  fs::create_directory_symlink(outside.path(), WDABuildCache::cacheDirectory() / "DerivedData");
  WDABuildCache::clearDerivedData();
  EXPECT_TRUE(fs::exists(outside / "precious"));
  // symlink_status looks at the link itself; a plain exists would follow it and report a dangling
  // link as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(WDABuildCache::cacheDirectory() / "DerivedData")));

  // This time the link lies inside the folder that is removed with all its content.
  fs::create_directory_symlink(outside.path(), WDABuildCache::cacheDirectory() / "link");
  WDABuildCache::invalidate();
  EXPECT_TRUE(fs::exists(outside / "precious"));

  // A relative data home is not used; a cache folder named otherwise is never deleted.
  test::ScopedEnvironment relative{"XDG_DATA_HOME", "relative/data"};
  // Once the relative value is passed over, the path is built from HOME.
  test::ScopedEnvironment home{"HOME", outside.path().string()};
  EXPECT_EQ(WDABuildCache::cacheDirectory(), outside.path() / ".local/share/Velmora/WDABuild");
}

TEST_F(WDABuildCacheTest, BuildLogKeepsTheLastNonEmptyLines) {
  EXPECT_EQ(WDABuildCache::readBuildLog(200), "");
  // The empty strings leave no trace in what is read back. Of the three remaining lines, a limit
  // of 200 returns all, 2 the last two and 0 none.
  for (const char* line : {"one", "", "two", "", "three"}) WDABuildCache::appendBuildLog(line);
  EXPECT_EQ(WDABuildCache::readBuildLog(200), "one\ntwo\nthree");
  EXPECT_EQ(WDABuildCache::readBuildLog(2), "two\nthree");
  EXPECT_EQ(WDABuildCache::readBuildLog(0), "");
  WDABuildCache::clearBuildLog();
  EXPECT_EQ(WDABuildCache::readBuildLog(200), "");
}

TEST_F(WDABuildCacheTest, ConcurrentAppendsKeepEveryLineWhole) {
  constexpr int kLines = 10000;
  auto writer = [](char tag) {
    // A line is forty equal letters and a counter, such as forty times a and then 17. Writes that
    // ran into each other would mix the letters or put some behind the digits.
    for (int i = 0; i < kLines; ++i) WDABuildCache::appendBuildLog(std::string(40, tag) + std::to_string(i));
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  const auto text = test::readFile(WDABuildCache::cacheDirectory() / "build_log.txt");
  std::istringstream in(text);
  std::string line;
  int countA = 0, countB = 0;
  while (std::getline(in, line)) {
    const char tag = line.front();
    ASSERT_EQ(line.substr(0, 40), std::string(40, tag)) << line;
    ASSERT_EQ(line.find_first_not_of("0123456789", 40), std::string::npos) << line;
    (tag == 'a' ? countA : countB)++;
  }
  // The checks in the loop find damaged lines; only the counts reveal lost ones.
  EXPECT_EQ(countA, kLines);
  EXPECT_EQ(countB, kLines);
}
