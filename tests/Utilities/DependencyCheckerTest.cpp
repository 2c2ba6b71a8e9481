/*
 * Drives the developer tool probes with shell scripts that take the place of the real tools.
 * answer() leaves the status and output files that a script replays, and each script start goes
 * into one log that calls() reads and deletes, so a test can check both what a probe concluded and
 * which commands it ran, in order. The tools folder, the resources folder, PATH and the current
 * folder belong to the whole process, so whatever changes them here must put them back, or later
 * tests run against a deleted temporary folder.
 */
#include <gtest/gtest.h>

#include "Utilities/ApplicationResources.h"
#include "Utilities/DependencyChecker.h"
#include "Utilities/ProcessRunner.h"
#include "support/TestSupport.h"

using namespace velmora;
using test::ScopedEnvironment;

namespace {

// A tools folder of recording fakes: each fake appends its name, arguments
// and DEVELOPER_DIR to the log, then prints and exits as its files say.
class FakeTools {
 public:
  // Each script finds its log and answer files beside its own path, so one text serves both names.
  // The ${DEVELOPER_DIR+set} test tells a variable that is set but empty, logged as [], from one
  // that is absent, logged as unset. A tool that was given no answer prints nothing and exits with
  // 0.
  FakeTools() {
    ProcessRunner::setToolsFolder(dir_.path().string());
    for (const char* name : {"xcode-select", "xcrun"}) {
      test::writeExecutable(dir_ / name,
                            "#!/bin/sh\n"
                            "me=$(basename \"$0\")\n"
                            "if [ \"${DEVELOPER_DIR+set}\" = set ]; then d=\"[$DEVELOPER_DIR]\"; else d=unset; fi\n"
                            "echo \"$me $* DEVELOPER_DIR=$d\" >> \"$(dirname \"$0\")/calls.log\"\n"
                            "[ -f \"$0.out\" ] && cat \"$0.out\"\n"
                            "[ -f \"$0.err\" ] && cat \"$0.err\" >&2\n"
                            "exit $(cat \"$0.status\" 2>/dev/null || echo 0)\n");
    }
  }
  // Puts back the folder that ToolsThatCannotStartCountAsFailed asserts before it begins. The body
  // runs before the members are destroyed, so the runner never points at a folder that is already
  // gone.
  ~FakeTools() { ProcessRunner::setToolsFolder("/usr/bin"); }

  // Rewrites all three files on each call, so leaving out the output also clears what an earlier
  // answer printed. An answer stays in force for every later start of that tool.
  void answer(const std::string& tool, int status, const std::string& out = {}, const std::string& err = {}) {
    test::writeFile(dir_ / (tool + ".status"), std::to_string(status));
    test::writeFile(dir_ / (tool + ".out"), out);
    test::writeFile(dir_ / (tool + ".err"), err);
  }
  // Removing the log makes each call report just the starts since the one before.
  std::string calls() {
    auto log = test::readFile(dir_ / "calls.log");
    std::filesystem::remove(dir_ / "calls.log");
    return log;
  }

 private:
  test::TempDir dir_{"velmora-fake-tools"};
  // Hides a DEVELOPER_DIR from the surrounding shell, which would otherwise turn the expected
  // "unset" into a path.
  ScopedEnvironment noInheritedDir_{"DEVELOPER_DIR", std::nullopt};
};

}  // namespace

TEST(DependencyChecker, DeveloperDirectoryComesFromTheToolsAnswer) {
  FakeTools tools;
  tools.answer("xcode-select", 0, "  /Applications/Dev.app/Contents/Developer \n\n");
  EXPECT_EQ(DependencyChecker::developerDirectory(), "/Applications/Dev.app/Contents/Developer");
  EXPECT_EQ(tools.calls(), "xcode-select -p DEVELOPER_DIR=unset\n");
  // A successful but empty answer gives an empty string, which callers can tell from the nullopt
  // of a failed tool.
  tools.answer("xcode-select", 0, "");
  EXPECT_EQ(DependencyChecker::developerDirectory(), "");
  // With a failing status the printed path is not used at all.
  tools.answer("xcode-select", 2, "/ignored\n");
  EXPECT_EQ(DependencyChecker::developerDirectory(), std::nullopt);
  // The byte 0xff cannot occur in UTF-8, and such an answer counts as a failure, not as an empty
  // path.
  tools.answer("xcode-select", 0, "/bad\xff\n");
  EXPECT_EQ(DependencyChecker::developerDirectory(), std::nullopt);
}

TEST(DependencyChecker, FailedBuildToolCheckNamesTheToolsAndIsReworded) {
  FakeTools tools;
  tools.answer("xcode-select", 2);
  tools.answer("xcrun", 72, "", "xcrun: error: unable to find utility \"xcodebuild\"\n");
  auto result = DependencyChecker::checkXcodeCli();
  ASSERT_FALSE(result);
  // The parts are joined with " | ": the exit status, the directory that was used, then the tool's
  // error text without its final line feed.
  EXPECT_EQ(result.error().message,
            "xcrun exit 72 | DEVELOPER_DIR: <not set> | xcrun: error: unable to find utility \"xcodebuild\"");
  EXPECT_EQ(DependencyChecker::customerFacingDiagnosticText(result.error().message),
            "Apple developer tool exit 72 | Developer tools path: <not set> | Apple developer tool: error: unable to "
            "find utility \"Apple build tool\"");
  // With no directory from xcode-select, xcrun still runs, but without the variable. Rewording the
  // message starts no tool.
  EXPECT_EQ(tools.calls(), "xcode-select -p DEVELOPER_DIR=unset\nxcrun --find xcodebuild DEVELOPER_DIR=unset\n");
}

TEST(DependencyChecker, BuildToolInTheDeveloperDirectoryCountsAfterAFailedLookUp) {
  FakeTools tools;
  test::TempDir developer;
  tools.answer("xcode-select", 0, developer.path().string() + "\n");
  tools.answer("xcrun", 1);
  EXPECT_FALSE(DependencyChecker::checkXcodeCli());  // no build tool there yet
  // xcrun keeps failing from here on, so the next check can succeed only through this file under
  // the developer directory.
  test::writeExecutable(developer / "usr/bin/xcodebuild", "#!/bin/sh\n");
  EXPECT_EQ(DependencyChecker::checkXcodeCli(), true);
  // Throws away the starts of the two checks above, so that the comparison below sees a single
  // check.
  tools.calls();
  // xcrun prints nothing here: its zero status alone is enough.
  tools.answer("xcrun", 0);
  EXPECT_EQ(DependencyChecker::checkXcodeCli(), true);
  EXPECT_EQ(tools.calls(), "xcode-select -p DEVELOPER_DIR=unset\nxcrun --find xcodebuild DEVELOPER_DIR=[" +
                               developer.path().string() + "]\n");
}

TEST(DependencyChecker, EmptyDeveloperDirectoryIsPassedOnlyToThePlatformCheck) {
  FakeTools tools;
  // The line feed is trimmed away, leaving a known but empty directory.
  tools.answer("xcode-select", 0, "\n");
  tools.answer("xcrun", 0, "iOS SDKs:\n\tiOS 17.5 -sdk iphoneos17.5\n");
  EXPECT_EQ(DependencyChecker::checkXcodeCli(), true);
  EXPECT_TRUE(DependencyChecker::isIOSPlatformInstalled());
  // For the same empty answer the build tool check leaves the variable unset, while the platform
  // check sets it to nothing. Each check asks xcode-select again instead of keeping the earlier
  // answer.
  EXPECT_EQ(tools.calls(), "xcode-select -p DEVELOPER_DIR=unset\nxcrun --find xcodebuild DEVELOPER_DIR=unset\n"
                           "xcode-select -p DEVELOPER_DIR=unset\nxcrun xcodebuild -showsdks DEVELOPER_DIR=[]\n");

  // A listing that succeeds but names only macOS is not enough, and neither is a matching word
  // from a run that failed.
  tools.answer("xcrun", 0, "macOS SDKs:\n\tmacOS 14.5 -sdk macosx14.5\n");
  EXPECT_FALSE(DependencyChecker::isIOSPlatformInstalled());
  tools.answer("xcrun", 1, "iphoneos\n");
  EXPECT_FALSE(DependencyChecker::isIOSPlatformInstalled());
}

// Debian has none of the developer tools: every probe fails cleanly.
TEST(DependencyChecker, ToolsThatCannotStartCountAsFailed) {
  ASSERT_EQ(ProcessRunner::toolsFolder(), "/usr/bin");
  ASSERT_FALSE(std::filesystem::exists("/usr/bin/xcrun"));
  EXPECT_EQ(DependencyChecker::developerDirectory(), std::nullopt);
  EXPECT_FALSE(DependencyChecker::isIOSPlatformInstalled());
  auto result = DependencyChecker::checkXcodeCli();
  ASSERT_FALSE(result);
  // The system's own reason stands between the two ends, so only the ends are compared.
  EXPECT_TRUE(result.error().message.starts_with("xcrun could not start (/usr/bin/xcrun: ")) << result.error().message;
  EXPECT_TRUE(result.error().message.ends_with(" | DEVELOPER_DIR: <not set>")) << result.error().message;
}

TEST(DependencyChecker, CustomerFacingTextReplacesOnlyExactToolNames) {
  // Matching is by case but not by whole word: "xcrunxcrun" is replaced twice, while "XCRUN" stays
  // as it is.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"xcrun: error: simctl failed", "Apple developer tool: error: Apple device tool failed"},
      {"XCRUN Xcrun xcodebuild XcodeBuild", "XCRUN Xcrun Apple build tool XcodeBuild"},
      {"DEVELOPER_DIR=developer_dir", "Developer tools path=developer_dir"},
      {"xcrunxcrun", "Apple developer toolApple developer tool"},
      {"", ""},
  };
  for (const auto& [raw, expected] : cases) EXPECT_EQ(DependencyChecker::customerFacingDiagnosticText(raw), expected);
}

TEST(DependencyChecker, IproxyIsTheBundledFileElseAnExecutableOnTheAbsoluteSearchPath) {
  test::TempDir resources, first, second, relative;
  ApplicationResources::setFolder(resources.path());
  // A file of the right name without the executable bit must be passed over, and the search must
  // go on to the next entry.
  test::writeFile(first / "iproxy", "not executable");
  test::writeExecutable(second / "iproxy", "#!/bin/sh\n");
  test::writeExecutable(relative / "bin/iproxy", "#!/bin/sh\n");
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(relative.path());
  {
    // Empty and relative entries would find relative/bin/iproxy from here.
    ScopedEnvironment path("PATH", "::bin:" + first.path().string() + ":" + second.path().string());
    EXPECT_EQ(DependencyChecker::iproxyPath(), (second / "iproxy").string());
    // Shadows the outer PATH. The two are undone in reverse order, which brings back the original
    // value at the end of the block.
    ScopedEnvironment noSecond("PATH", "bin:" + first.path().string());
    EXPECT_EQ(DependencyChecker::iproxyPath(), std::nullopt);

    // A bundled copy only has to exist.
    std::filesystem::create_directories(resources / "BundledTools");
    test::writeFile(resources / "BundledTools/iproxy", "");
    ASSERT_TRUE(std::filesystem::exists(resources / "BundledTools/iproxy"));
  }
  // Leaves the temporary folder before it is removed; the paths checked below are absolute.
  std::filesystem::current_path(cwd);
  EXPECT_EQ(DependencyChecker::bundledToolPath("iproxy"), (resources / "BundledTools/iproxy").string());
  EXPECT_EQ(DependencyChecker::iproxyPath(), (resources / "BundledTools/iproxy").string());
  ApplicationResources::setFolder(std::nullopt);
}
