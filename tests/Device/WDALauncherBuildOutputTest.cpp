/*
 * Checks the launcher's static functions that turn build output and exit codes into short
 * sentences for the user. No process is started: text goes in and the complete result is compared.
 * Rules are tried in a fixed order, so inputs that fit several of them show which one wins, and an
 * absent result means that nothing matched. Exit code sentences can carry a diagnosis drawn from
 * the output, so a changed diagnosis text affects both tests.
 */
#include <gtest/gtest.h>

#include "Device/WDALauncher.h"

using namespace velmora;

namespace {
// Shared because the diagnosis returns this sentence alone, while the exit status test expects the
// team behind it.
const std::string kLocked = "Secure storage is locked. Log back into the system, then retry USB control.";
}

TEST(WDALauncherBuildOutput, ProgressTextTakesTheFirstMatchingRule) {
  // Blanks at the start of a line are ignored, but case counts: "Build Succeeded" gives nothing.
  // For CompileC the source Bar.m is named, not the object Bar.o before it. "Testing started" wins
  // over a "Test Suite" in the same line, and a suite that has passed gives no text.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"   \t ", std::nullopt},
      {"   Ld /tmp/x/WebDriverAgentRunner normal", "Linking…"},
      {"CompileSwift normal arm64 /src/WebDriverAgent/Foo.swift (in target)", "Compiling Foo.swift"},
      {"CompileC /build/obj/Bar.o /src/Lib/Bar.m normal arm64", "Compiling Bar.m"},
      {"CompileC main.c normal arm64", "Compiling sources…"},  // no "/" in the word
      {"CompileSwiftSources normal arm64", "Compiling sources…"},
      {"CompileC  /a/b.c", "Compiling b.c"},  // empty word between two blanks is skipped
      {"CodeSign /x/Runner.app", "Code signing…"},
      {"Sign /x/Runner.app", "Code signing…"},
      {"CopySwiftLibs /x", "Copying Swift libraries…"},
      {"ProcessInfoPlistFile /x/Info.plist", "Processing Info.plist…"},
      {"RegisterExecutionPolicyException /x", "Registering app…"},
      {"** BUILD SUCCEEDED **", "Build succeeded"},
      {"** Build Succeeded **", std::nullopt},
      {"Testing started; Test Suite 'All' started", "Installing on device…"},
      {"Test Suite 'All tests' started at 12:00", "Running on device…"},
      {"Test Suite 'All tests' passed", std::nullopt},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(WDALauncher::extractBuildActivity(line), expected) << line;
}

TEST(WDALauncherBuildOutput, KeychainPromptIgnoresCase) {
  EXPECT_TRUE(WDALauncher::isKeychainInteractionPrompt("Enter the PASSWORD TO UNLOCK the keychain"));
  EXPECT_TRUE(WDALauncher::isKeychainInteractionPrompt("security: unlock-keychain needed"));
  // The word "password" alone is not enough; a whole phrase has to match.
  EXPECT_FALSE(WDALauncher::isKeychainInteractionPrompt("password accepted"));
}

TEST(WDALauncherBuildOutput, DiagnosisRulesInOrderAndCase) {
  // The order of the rules decides, not the position in the text: "No profiles" stands in the
  // first line of the fourth input, yet the account sentence wins. The phrases for locked storage
  // match in any case, as the first two inputs show.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"line one\nPlease enter the PASSWORD TO UNLOCK DEFAULT\n", kLocked},
      {"error: USER INTERACTION IS NOT ALLOWED.", kLocked},
      {"no account for team ABC", std::nullopt},  // rule 3 is case-sensitive
      {"No profiles for 'x'\nNo Account for Team \"ABC\"",
       "No Apple ID account configured in Xcode. Open Xcode > Settings > Accounts and sign in."},
      {"The app identifier cannot be registered",
       "Bundle identifier conflict. Try again — if it persists, open Xcode and change the bundle ID."},
      {"No profiles for 'com.velmora.wda'",
       "No provisioning profile. Connect your iPhone via USB and ensure signing is configured in Xcode."},
      {"Developer Mode is off: developer mode is not enabled",
       "USB control setup required. On your iPhone, open Settings > Privacy & Security and allow the device "
       "preparation prompt, then retry USB control."},
      {"Signing requires a development team.",
       "No signing certificate. Open Xcode > Settings > Accounts > Manage Certificates > + > Apple Development."},
      {"plain failure", std::nullopt},
  };
  for (const auto& [output, expected] : cases) EXPECT_EQ(WDALauncher::diagnoseBuildFailure(output), expected) << output;
}

TEST(WDALauncherBuildOutput, ExitStatusSentences) {
  const std::string prompt = "Enter password to unlock login keychain";
  // Recognised output replaces the sentence with the code, and the team follows in parentheses.
  // Without output, the next check expects the code sentence and no team.
  EXPECT_EQ(WDALauncher::describeExitCode(15, prompt, "TEAM123456"), kLocked + " (team TEAM123456)");
  EXPECT_EQ(WDALauncher::describeExitCode(15, std::nullopt, "T"),
            "The iPhone control preparation process exited with code 15.");
  // Output that fits no rule counts like none, and a negative code keeps its sign.
  EXPECT_EQ(WDALauncher::describeExitCode(-3, "nothing known", std::nullopt),
            "The iPhone control preparation process exited with code -3.");
  EXPECT_EQ(WDALauncher::describeExitCode(65, std::nullopt, std::nullopt),
            "iPhone control install failed (code 65). Retry — if the problem persists, check the Apple account setup "
            "and device trust.");
  // For 65 the team goes directly behind the code, before the advice, and not at the end.
  EXPECT_EQ(WDALauncher::describeExitCode(65, "x", "ABCDE12345"),
            "iPhone control install failed (code 65) (team ABCDE12345). Retry — if the problem persists, check the "
            "Apple account setup and device trust.");
  // The fixed sentences for 72 and 70 leave the team out even though one is passed.
  EXPECT_EQ(WDALauncher::describeExitCode(72, "", "T"),
            "The Apple developer components license has not been accepted. Finish their setup and retry.");
  EXPECT_EQ(WDALauncher::describeExitCode(70, "", "T"),
            "The iOS support component is not installed. Install it in Apple developer settings.");
  // A diagnosis takes precedence over the fixed sentence for 70 and brings the team back.
  EXPECT_EQ(WDALauncher::describeExitCode(70, "requires a development team", "T"),
            "No signing certificate. Open Xcode > Settings > Accounts > Manage Certificates > + > Apple Development. "
            "(team T)");
}
