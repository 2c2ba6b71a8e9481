// The diagnostics snapshot and report without widgets: the refresh against
// stand-in developer tools (the real openssl and idevice_id where they
// exist here), and the report's exact text.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>

#include "App/DiagnosticsTestSupport.h"
#include "App/RunningSources.h"
#include "Device/UsbmuxdStandIn.h"
#include "Display/IOSScreenCaptureManager.h"
#include "Utilities/ApplicationResources.h"
#include "support/TestSupport.h"


using namespace velmora;

namespace {

// Searches on from behind the inserted value, so a value that contains the token cannot loop:
// replacing `a` with `aa` in `ba` gives `baa`, and the next search starts at index 3. The token
// must not be empty, as that would match at every position without end.
std::string replaced(std::string text, const std::string& token, const std::string& value) {
  for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size()))
    text.replace(at, token.size(), value);
  return text;
}

class Diagnostics : public test::DiagnosticsFixture {
 protected:
  // The folder is set through a static call and would outlast the fixture, hence the reset in
  // `TearDown`. Nothing creates the path here, so no project is found unless a test makes one.
  void SetUp() override { ApplicationResources::setFolder(home_ / "resources"); }
  void TearDown() override { ApplicationResources::setFolder(std::nullopt); }

  // A tool of the fake folder that runs the real one and notes the call.
  void passThrough(const std::string& name) {
    // For `openssl` the last script line becomes `exec /usr/bin/openssl "$@"`. The absolute path
    // keeps the script from calling itself, and `exec` hands the arguments, output and exit code
    // straight through.
    test::writeExecutable(tools_.path() / name, "#!/bin/sh\necho " + name +
                                                    " >> \"$(dirname \"$0\")/calls.log\"\n"
                                                    "exec /usr/bin/" +
                                                    name + " \"$@\"\n");
  }

  // `refresh` returns before the tools have finished, so `info` is only current once
  // `isRefreshing` is false. The result is false when the limit passes first.
  static bool refreshed(DiagnosticsViewModel& model, std::chrono::seconds limit = std::chrono::seconds(30)) {
    model.refresh();
    return test::waitUntil([&] { return !model.isRefreshing(); }, limit);
  }

  // Two self-signed certificates in one PEM listing, as the keychain tool gives them.
  std::string twoCertificates() {
    std::string listing;
    for (const char* name : {"Velmora One", "Velmora Two"}) {
      const auto file = home_ / (std::string(name) + ".pem");
      // Both runs write the same `key.pem`; the second overwrites the first key, which does not
      // matter because only the certificates are read back.
      auto made = test::runCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", (home_ / "key.pem").string(),
                                    "-out", file.string(), "-days", "1", "-subj", std::string("/CN=") + name});
      EXPECT_EQ(made.exitCode, 0) << made.err;
      listing += test::readFile(file);
    }
    return listing + "trailing text after the last certificate\n";
  }
};

TEST_F(Diagnostics, ToolOutputsBecomeFieldsAndAVanishedToolLeavesNothingBehind) {
  passThrough("openssl");
  tools_.answer("xcodebuild", 0, "Xcode 15.2\nBuild version 15C500b\n");
  tools_.answer("xcode-select", 0, "/Applications/Xcode.app/Contents/Developer\n");
  // Answers for the first argument `xcodebuild` alone; other `xcrun` calls get no SDK listing.
  tools_.script("xcrun",
                "[ \"$1\" = xcodebuild ] && printf 'iOS SDKs:\\n\\tiOS 17.2 -sdk iphoneos17.2\\n' && exit 0\n");
  test::writeFile(tools_.path() / "certs.pem", twoCertificates());
  tools_.script("security",
                "case \"$1\" in\n"
                "find-identity) printf '  1) 0A1B \"Apple Development: Dev\"\\n     1 valid identities found\\n';;\n"
                "find-certificate) cat \"$here/certs.pem\";;\n"
                "esac\nexit 0\n");
  defaults_.set("selectedTeamID", PlistValue("TEAM123456"));
  defaults_.set("easyTrackpadSwipeToDragEnabled", PlistValue(1));
  defaults_.set("easyTrackpadSwipeToDragMode", PlistValue("Delayed"));

  DiagnosticsViewModel model(appState_, DiagnosticsInfo::empty(), false, options());
  ASSERT_TRUE(refreshed(model));
  const DiagnosticsInfo& info = model.info();
  EXPECT_EQ(info.xcodeVersion, "Xcode 15.2 Build version 15C500b");
  EXPECT_EQ(info.xcodeCLIPath, "/Applications/Xcode.app/Contents/Developer");
  EXPECT_TRUE(info.iosSDKInstalled);
  EXPECT_EQ(info.persistedTeam, "TEAM123456");
  // Outer white space is trimmed, but the indentation of the second line stays as the tool printed
  // it.
  EXPECT_EQ(info.certificates, "1) 0A1B \"Apple Development: Dev\"\n     1 valid identities found");
  // One subject per certificate, in listing order, joined by a blank line. The spacing around `=`
  // is openssl's own, so this depends on the installed tool.
  EXPECT_EQ(info.certSubject, "subject=CN = Velmora One\n\nsubject=CN = Velmora Two");
  EXPECT_TRUE(info.trackpadSwipeToDragEnabled);
  EXPECT_EQ(info.trackpadSwipeToDragMode, "live");  // the stored text is case-sensitive
  EXPECT_EQ(info.wdaVersion, "(unknown)");         // no automation-server project in the resources
  const std::string report = model.generateReport();
  EXPECT_NE(report.find("Apple Support Components: Configured\n"), std::string::npos);
  EXPECT_NE(report.find("Certificate Subject:\nsubject=CN = Velmora One\n\nsubject=CN = Velmora Two\n"),
            std::string::npos);

  // The tools go away: every field their steps fill is empty again.
  for (const char* name : {"xcodebuild", "xcode-select", "xcrun", "security", "openssl"})
    std::filesystem::remove(tools_.path() / name);
  // The same model is refreshed again, so values kept from the first run would show up here.
  ASSERT_TRUE(refreshed(model));
  EXPECT_EQ(model.info().xcodeVersion, "");
  EXPECT_EQ(model.info().xcodeCLIPath, "");
  EXPECT_FALSE(model.info().iosSDKInstalled);
  EXPECT_EQ(model.info().certificates, "");
  EXPECT_EQ(model.info().certSubject, "");
  EXPECT_TRUE(model.info().devices.empty());
  EXPECT_EQ(model.info().cacheKey, "(unknown)");
}

TEST_F(Diagnostics, WithoutCertificatesOpensslIsNotRun) {
  passThrough("openssl");
  // The tool succeeds with an empty listing, so there is nothing to hand to openssl; the call log
  // written by `passThrough` is the evidence.
  tools_.answer("security", 0, "");
  DiagnosticsViewModel model(appState_, DiagnosticsInfo::empty(), false, options());
  ASSERT_TRUE(refreshed(model));
  EXPECT_EQ(model.info().certSubject, "");
  EXPECT_EQ(tools_.calls().find("openssl"), std::string::npos) << tools_.calls();
}

TEST_F(Diagnostics, A200KiBListingIsReadWholeAndAHungToolIsCutAtItsTimeout) {
  // 200 KiB of identities: more than a pipe holds.
  tools_.script("security", "[ \"$1\" = find-identity ] && head -c 204800 /dev/zero | tr '\\0' 'x'; exit 0\n");
  // Hung for far longer than the refresh is waited for: a refresh that ends
  // has cut it, and the tool is gone, not left running.
  tools_.script("xcode-select", "echo $$ > \"$here/hung.pid\"\nexec sleep 3600\n");
  // The half-second limit holds for all tools, the large listing included. A reader that waited
  // for the exit before emptying the pipe would deadlock with the blocked writer and lose the
  // listing to the timeout.
  DiagnosticsViewModel model(appState_, DiagnosticsInfo::empty(), false, options(0.5));
  model.refresh();
  EXPECT_TRUE(model.isRefreshing());
  ASSERT_TRUE(test::waitUntil([&] { return !model.isRefreshing(); }, std::chrono::seconds(300)));
  // `exec` keeps the process number, so the shell's `$$` is also that of the `sleep` that replaced
  // it.
  const std::string hung = test::readFile(tools_.path() / "hung.pid");
  ASSERT_FALSE(hung.empty());
  // Signal 0 sends nothing and only asks whether the process exists. A child that ended but was
  // not waited for still exists, so the tool must have been reaped as well as killed.
  EXPECT_NE(::kill(std::stoi(hung), 0), 0) << "the hung tool still runs";
  EXPECT_EQ(model.info().certificates, std::string(204800, 'x'));
  EXPECT_EQ(model.info().xcodeCLIPath, "");
}

TEST_F(Diagnostics, TheRealIdeviceIdListsTheStandInPhone) {
  // A symlink to a missing tool could still be made, so its absence is reported here and not as an
  // empty device list.
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/idevice_id"));
  std::filesystem::create_symlink("/usr/bin/idevice_id", tools_.path() / "idevice_id");
  test::UsbmuxdStandIn usbmuxd;
  DiagnosticsViewModel model(appState_, DiagnosticsInfo::empty(), false, options());
  ASSERT_TRUE(refreshed(model));
  ASSERT_EQ(model.info().devices.size(), 1u);
  EXPECT_EQ(model.info().devices[0], (DetectedDevice{"Office iPhone", "00008110-000A1B2C3D4E5F60"}));
  EXPECT_NE(model.generateReport().find("\nUSB Devices:\n  - Office iPhone (00008110-000A1B2C3D4E5F60)\n"),
            std::string::npos);
}

TEST_F(Diagnostics, LastBuildErrorOnlyForAFailedConnection) {
  // The rows share one model, so their order counts: the failed row replaces `left over`, and the
  // next one must clear the text the failed row left behind.
  const std::vector<std::pair<ConnectionState, std::string>> cases = {
      {ConnectionState::failed("iPhone control is not ready"), "iPhone control is not ready"},
      {ConnectionState::disconnected(), ""},
      {ConnectionState::connecting(), ""},
      {ConnectionState::usb("localhost", 8100, std::nullopt), ""},
      {ConnectionState::wifi("10.0.0.2", 8100), ""},
  };
  DiagnosticsInfo stale;
  stale.lastBuildError = "left over";
  DiagnosticsViewModel model(appState_, stale, false, options());
  for (const auto& [state, expected] : cases) {
    SCOPED_TRACE(toString(state));
    appState_.setConnectionState(state);
    ASSERT_TRUE(refreshed(model));
    EXPECT_EQ(model.info().lastBuildError, expected);
  }
}

TEST_F(Diagnostics, TheVersionFileBesideTheBundledProject) {
  const auto project = home_ / "resources" / "WebDriverAgent" / "WebDriverAgent.xcodeproj";
  std::filesystem::create_directories(project);
  // The content is trimmed, and a file holding just white space counts as no file. The text
  // differs from `(unknown)`, which stands for a missing project.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {" 7.1.2\n", "7.1.2"}, {" \n\t", "(no version file)"}, {std::nullopt, "(no version file)"}};
  DiagnosticsViewModel model(appState_, DiagnosticsInfo::empty(), false, options());
  for (const auto& [content, expected] : cases) {
    SCOPED_TRACE(expected);
    // Clears the file of the previous row; on the first pass there is none, and `remove` then
    // returns false without an error.
    std::filesystem::remove(project.parent_path() / ".wda_version");
    if (content) test::writeFile(project.parent_path() / ".wda_version", *content);
    ASSERT_TRUE(refreshed(model));
    EXPECT_EQ(model.info().wdaVersion, expected);
  }
}

TEST(DiagnosticsText, ReplacementsRunInOrderAndMatchInsideWords) {
  // Long names have to go before the short ones inside them: if `xcode` were replaced first,
  // `xcodebuild` would come out as `Apple developer componentsbuild`. Matching ignores word
  // borders, which is why `mywdatool` becomes `mydevice controltool`.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"WebDriverAgent webdriveragent WDA", "Device Control device control Device Control"},
      {"mywdatool", "mydevice controltool"},
      {"usbmuxd libimobiledevice iproxy", "USB service USB service USB service"},
      {"backend database Database postgres Postgres",
       "service account storage Account storage account storage Account storage"},
      {"SQL sql", "data query data query"},
      {"xcodebuild -version; xcode-select -p; xcrun simctl",
       "Apple build tool -version; Apple developer tool -p; Apple developer tool Apple device tool"},
      {"/Applications/Xcode.app has Xcode and xcode:15",
       "/Applications/Apple developer components has Apple developer components and Apple developer components:15"},
      {"CoreMediaIO Velmora", "native capture Velmora"},
      // The row for "sql" runs after the one for "wda": one pass leaves the new "wda".
      {"wsql", "wdata query"},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(DiagnosticsViewModel::customerFacingDiagnosticsText(input), expected) << input;
  // The function is not idempotent. The first pass gives `wdata query`, and the second finds `wda`
  // at its start and makes it `device control` followed by `ta query`. The live report below
  // expects this two-pass text for a trace line.
  EXPECT_EQ(
      DiagnosticsViewModel::customerFacingDiagnosticsText(DiagnosticsViewModel::customerFacingDiagnosticsText("wsql")),
      "device controlta query");
}

class DiagnosticsReport : public Diagnostics {
 protected:
  // Only these two values depend on the machine. They come from the functions the report is
  // expected to use, so the rest can be compared letter by letter.
  std::string expected(std::string text) {
    text = replaced(std::move(text), "{SYSTEM}", DiagnosticsViewModel::systemVersionText());
    return replaced(std::move(text), "{EVENTLOG}", DiagnosticsViewModel::eventLogPath());
  }
};

TEST_F(DiagnosticsReport, WithoutManagersEveryLiveLineIsItsPlaceholder) {
  // No refresh runs, so the snapshot fields are the empty ones passed in: the version line stays
  // blank and does not read `(unknown)`. The space after `Cache Key:` and the missing final line
  // break are part of the comparison.
  DiagnosticsViewModel model(appState_, DiagnosticsInfo::empty(), false, options());
  EXPECT_EQ(model.generateReport(), expected(R"(Velmora Diagnostics Report
Generated: 2026-03-04 05:06:07 +0000

=== System ===
Linux: {SYSTEM}
Apple Support Components: (not resolved)
Apple Support Tools: (not resolved)
Mobile Device Support: Not found

=== Signing ===
Persisted Team: (none)
Apple Account Team: (not resolved)
Detected Teams: NONE
Certificate Subject:
(empty)
Certificates:


=== Device ===
Connection: disconnected
Video Source: Not connected (none)
Last Fallback: (none)
Frame Diagnostics: {EVENTLOG}
Native Capture Device: (none)
Native Capture Media: (none)
Native Capture FPS: 0.0
Native Capture Target FPS: 0 effective / 0 configured
Native Capture Policy: USB capture policy pending
Native Capture Health: idle
Native Capture Audio: off
Native Capture Audio Format: 0 Hz / 0 ch
Native Capture Audio Buffers: received=0 dropped=0
AirPlay Health: idle
AirPlay FPS: 0.0
AirPlay Max FPS: 0
AirPlay Display: (none)
AirPlay Mirror Packets: 0
AirPlay Mirror Activity: (none)
AirPlay Control Port: (none)
AirPlay Timing Port: (none)
AirPlay Data Port: (none)
AirPlay Audio Data Port: (none)
AirPlay Audio Control Port: (none)
AirPlay Audio Playback: off
AirPlay Media Playback: idle
AirPlay Audio Packets: received=0 decoded=0 dropped=0
AirPlay Audio Buffer: 0.0 ms
AirPlay Audio Last Drop: (none)
Wireless Video Dump Path: (disabled)
Wireless Video Dump Bytes: 0
AirPlay Control Trace Lines: 0
AirPlay PIN: (none)
AirPlay Error: (none)
USB Devices: None detected

=== Device Control Build ===
Cache Valid: false
Cache Key: 
Build Cache Path: 
Device Control Version: 
Last Build Error: (none)

=== Input Experiments ===
Trackpad Swipe To Drag: Disabled
Trackpad Swipe Mode: Live
Trackpad Gesture Diagnostics: {EVENTLOG}
Recent Trackpad Gesture Events: (none))"));
}

TEST_F(DiagnosticsReport, LiveManagersLogsAndDevices) {
  AirPlayScreenStreamManager::Options airPlayOptions;
  airPlayOptions.defaults = &defaults_;
  auto airPlay = AirPlayScreenStreamManager::create(airPlayOptions);
  airPlay->showCurrentPairingPINOnMain("4821", "test");
  // The second line holds `wsql`, whose result tells one replacement pass from two: `wdata query`
  // or `device controlta query`.
  AirPlayScreenStreamManagerTestProbe::trace(*airPlay, {"1.000 GET /info via WDA", "2.000 xcrun said wsql"});
  appState_.setRunningSources(std::make_shared<RunningSources>(airPlay, std::make_shared<IOSScreenCaptureManager>()));
  appState_.setActiveVideoSource(VelmoraVideoSourceKind::iosScreenCaptureUSB);
  appState_.setConnectionState(ConnectionState::usb("localhost", 8100, "00008110-000A1B2C3D4E5F60"));

  DiagnosticsInfo info;
  info.devices = {{"Office iPhone", "00008110-000A1B2C3D4E5F60"}, {"Lab iPhone", "00008030-001122334455667E"}};
  info.cacheKey = "xcode:15.2|wda:7.1|team:unknown";
  // A failed build in the log does not fill the last build error, which the report still gives as
  // `(none)`.
  info.buildLog = "CompileSwift WebDriverAgent\n** BUILD FAILED **";
  info.recentTrackpadGestureEvents = {R"({"source":"easyTrackpadGesture","event":"swipe"})"};
  // The report is made without a refresh, which would replace values set by hand above, such as
  // the devices.
  DiagnosticsViewModel model(appState_, info, false, options());
  const std::string report = model.generateReport();

  // A leading line break ties each entry to the start of a line, and entries of several lines also
  // fix the order of what follows. The last has no break at its end because the report ends there.
  for (const char* line : {
           "\nConnection: usb(host: \"localhost\", port: 8100, deviceID: Optional(\"00008110-000A1B2C3D4E5F60\"))\n",
           "\nVideo Source: Cable (iosScreenCaptureUSB)\n",
           "\nNative Capture Target FPS: 60 effective / 60 configured\n",
           "\nAirPlay Display: High 2560x1440\n",
           "\nAirPlay Control Trace Lines: 2\n",
           "\nAirPlay PIN: (visible in Easy Mode)\n",
           "\nAirPlay Control Trace:\n1.000 GET /info via Device Control\n"
           "2.000 Apple developer tool said device controlta query\n"
           "USB Devices:\n  - Office iPhone (00008110-000A1B2C3D4E5F60)\n  - Lab iPhone (00008030-001122334455667E)\n",
           "\nCache Key: Apple developer components:15.2|device control:7.1|team:unknown\n",
           "\nLast Build Error: (none)\n\n=== Build Log (last 200 lines) ===\nCompileSwift Device Control\n"
           "** BUILD FAILED **\n\n=== Input Experiments ===\n",
           "\nRecent Trackpad Gesture Events:\n{\"source\":\"easyTrackpadGesture\",\"event\":\"swipe\"}",
       })
    EXPECT_NE(report.find(line), std::string::npos) << line << "\nin\n" << report;
  EXPECT_EQ(report.find("4821"), std::string::npos);
  for (const char* word : {"WDA", "xcrun", "Xcode", "wsql"}) EXPECT_EQ(report.find(word), std::string::npos) << word;
}

TEST_F(DiagnosticsReport, PathsAreReportedAsTheyAreAndTheTextAroundThemIsStillReplaced) {
  DiagnosticsInfo info;
  // Holds both `wda` and `WDA`, so any replacement in the path field would show.
  info.derivedDataPath = "/home/wda/.local/share/Velmora/WDABuild/DerivedData";
  info.lastBuildError = "xcodebuild failed in /home/wda/WDABuild";
  DiagnosticsViewModel model(appState_, info, false, options());
  const std::string report = model.generateReport();
  EXPECT_NE(report.find("\nBuild Cache Path: /home/wda/.local/share/Velmora/WDABuild/DerivedData\n"), std::string::npos)
      << report;
  // The error is free text, so even the path inside it is rewritten: `wda` gives `device control`
  // and `WDABuild` gives `Device ControlBuild`.
  EXPECT_NE(report.find("\nLast Build Error: Apple build tool failed in /home/device control/Device ControlBuild\n"),
            std::string::npos)
      << report;
}

}  // namespace
