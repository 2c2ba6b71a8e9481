/*
 * Drives a real velmora window from outside its process. The constructor prepares private folders,
 * launch() points the program at them and records the id of its window, and the input methods then
 * hand that id to xdotool. Controls are located by a python3 peer that answers in JSON, whose
 * rectangles become click positions. Preferences pass through a plist file shared with the
 * program, so the store methods belong before launch(), while stored() reads the file as it is at
 * that moment. When a control is not found, lastMiss_ keeps the reason for the test's message.
 */
#include "support/VelmoraDesktopSession.h"

#include "support/TestPaths.h"
#include "support/XDesktop.h"

#include <sstream>
#include <thread>

namespace velmora::test {

std::vector<std::string> atspiTexts(const std::string& application, const std::string& within) {
  std::vector<std::string> argv = {python(), sourcePath("tests/peers/atspi_texts.py"), application, "20"};
  if (!within.empty()) argv.push_back(within);
  auto r = runCommand(argv, {}, std::chrono::seconds(60));
  // With exceptions turned off, output that is not JSON gives a discarded value, so a peer that
  // failed or timed out yields an empty list.
  const nlohmann::json found = nlohmann::json::parse(r.out, nullptr, false);
  if (found.is_discarded() || !found.contains("texts")) return {};
  return found["texts"].get<std::vector<std::string>>();
}


VelmoraDesktopSession::VelmoraDesktopSession(const std::string& screen) : desktop_(screen) {
  for (const char* sub : {"runtime", "config", "data", "cache"}) {
    std::filesystem::create_directories(home_ / sub);
    // The runtime folder has to belong to its user alone under the XDG base directory rules; the
    // others get the same mode.
    std::filesystem::permissions(home_ / sub, std::filesystem::perms::owner_all);
  }
}

// Ends velmora while its home folder, buses and X desktop still exist, whatever order the members
// are declared in.
VelmoraDesktopSession::~VelmoraDesktopSession() { velmora_.reset(); }

bool VelmoraDesktopSession::ready() const { return desktop_.ready() && accessibility_.ready(); }

std::string VelmoraDesktopSession::failure() const {
  // The desktop's failure is reported first; when both parts are ready the result is the
  // accessibility bus's empty string.
  return desktop_.ready() ? accessibility_.failure() : desktop_.failure();
}

std::filesystem::path VelmoraDesktopSession::eventLogFile() const {
  return home_ / "data" / "Velmora" / "FrameDiagnostics" / "frame-diagnostics-latest.jsonl";
}

bool VelmoraDesktopSession::launch(const std::string& executable) { return launch({executable}, {}); }

bool VelmoraDesktopSession::launch(const std::vector<std::string>& argv,
                                   const std::map<std::string, std::string>& environment, bool captureStdout) {
  ServiceProcess::Options options;
  options.captureStdout = captureStdout;
  options.environment = {{"QT_QPA_PLATFORM", "xcb"},
                         {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"},
                         {"XDG_RUNTIME_DIR", (home_ / "runtime").string()},
                         {"XDG_CONFIG_HOME", (home_ / "config").string()},
                         {"XDG_DATA_HOME", (home_ / "data").string()},
                         {"XDG_CACHE_HOME", (home_ / "cache").string()},
                         {"VELMORA_DEFAULTS_FILE", defaultsFile()}};
  // The caller's variables are applied last, so they can replace the defaults above, including the
  // folders.
  for (const auto& [name, value] : environment) options.environment[name] = value;
  velmora_ = std::make_unique<ServiceProcess>(argv, options);
  return waitUntil(
      [&] {
        auto found = searchVisibleWindows({"--name", "^Velmora$"});
        // xdotool prints one window id per line; the first is kept, so "123\n456\n" gives "123".
        // The window_ member is rewritten on each poll and stays empty if nothing ever matched.
        window_ = found.out.substr(0, found.out.find('\n'));
        return found.exitCode == 0 && !window_.empty();
      },
      std::chrono::seconds(60));
}

void VelmoraDesktopSession::resize(int width, int height) {
  auto hasSize = [&] {
    const auto out = runCommand({"xdotool", "getwindowgeometry", "--shell", window_}).out;
    // The line feed is part of the match so that a width of 80 is not found in "WIDTH=800".
    return out.find("WIDTH=" + std::to_string(width) + "\n") != std::string::npos &&
           out.find("HEIGHT=" + std::to_string(height) + "\n") != std::string::npos;
  };
  // Velmora's own launch steps may still place its window after a first
  // resize; the size counts once it has held for a while.
  for (int attempt = 0; attempt < 3; ++attempt) {
    runCommand({"xdotool", "windowmove", window_, "0", "0"});
    runCommand({"xdotool", "windowsize", window_, std::to_string(width), std::to_string(height)});
    // Each attempt waits up to waitUntil's default ten seconds, then checks again after 1.5
    // seconds. After three attempts the method returns without reporting a result, so a test that
    // depends on the size must check it itself.
    if (!waitUntil(hasSize)) continue;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    if (hasSize()) return;
  }
}

std::optional<nlohmann::json> VelmoraDesktopSession::find(const std::string& name, const std::string& role,
                                                          int seconds) {
  auto r =
      runCommand({python(), sourcePath("tests/peers/atspi_rect.py"), "Velmora", name, role, std::to_string(seconds)},
                 {}, std::chrono::seconds(seconds + 30));
  if (r.exitCode != 0) {
    // A later success does not clear this text, so it is meaningful only right after a failed
    // call.
    lastMiss_ = r.out + r.err;
    return std::nullopt;
  }
  return nlohmann::json::parse(r.out);
}

bool VelmoraDesktopSession::click(const std::string& name, const std::string& role) {
  auto rect = find(name, role);
  if (!rect) return false;
  // Aims at the middle of the control: x 100 and width 51 give 125. These are screen coordinates,
  // so they depend on the toolkit knowing where its window is.
  const int x = (*rect)["x"].get<int>() + (*rect)["width"].get<int>() / 2;
  const int y = (*rect)["y"].get<int>() + (*rect)["height"].get<int>() / 2;
  return runCommand({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"}).exitCode == 0;
}

bool VelmoraDesktopSession::settled(std::chrono::seconds limit) { return windowHoldsStill(window_, limit); }

bool VelmoraDesktopSession::clickInWindow(const std::string& name, const std::string& role) {
  // Settling comes first because a window that is still moving or being replaced would make the
  // rectangle stale before the click lands.
  if (!settled()) {
    lastMiss_ = "the window did not settle";
    return false;
  }
  const auto rect = steadyControl([&] { return find(name, role); });
  if (!rect) return false;
  // windowX and windowY are relative to the window, matching the --window option below, which lets
  // the X server add the window's actual origin.
  const int x = (*rect)["windowX"].get<int>() + (*rect)["width"].get<int>() / 2;
  const int y = (*rect)["windowY"].get<int>() + (*rect)["height"].get<int>() / 2;
  return runCommand({"xdotool", "mousemove", "--window", window_, std::to_string(x), std::to_string(y), "click", "1"})
             .exitCode == 0;
}

// Keys go to the window that has the input focus, so velmora's gets it first.
bool VelmoraDesktopSession::type(const std::string& text) {
  runCommand({"xdotool", "windowactivate", "--sync", window_});
  return runCommand({"xdotool", "type", "--delay", "40", text}).exitCode == 0;
}

bool VelmoraDesktopSession::key(const std::string& keys) {
  runCommand({"xdotool", "windowactivate", "--sync", window_});
  std::vector<std::string> argv{"xdotool", "key", "--delay", "40"};
  std::istringstream names(keys);
  // xdotool takes each key as its own argument, so "Tab Tab Return" becomes three; runs of blanks
  // add no empty names.
  for (std::string name; names >> name;) argv.push_back(name);
  return runCommand(argv).exitCode == 0;
}

// An unreadable file is treated as an empty dictionary, so it also gives "null". Strings keep
// their JSON quotes, and a value JSON cannot express, such as plist data, makes the script fail
// and gives an empty result.
std::string VelmoraDesktopSession::stored(const std::string& key) const {
  auto r = runCommand({python(), "-c",
                       "import json, plistlib, sys\n"
                       "try:\n    d = plistlib.load(open(sys.argv[1], 'rb'))\n"
                       "except Exception:\n    d = {}\n"
                       "print(json.dumps(d.get(sys.argv[2])))",
                       defaultsFile(), key});
  return r.out.substr(0, r.out.find('\n'));
}

// Replaces the whole file, so a call to storePreferences() has to come afterwards or its values
// are lost.
bool VelmoraDesktopSession::storeAppearanceMode(const std::string& mode) const {
  std::filesystem::create_directories(home_ / "config");
  return runCommand({python(), "-c",
                     "import plistlib, sys\nplistlib.dump({'appAppearanceMode': sys.argv[2]}, open(sys.argv[1], 'wb'))",
                     defaultsFile(), mode})
             .exitCode == 0;
}

bool VelmoraDesktopSession::storeReturningUser(const std::string& mode) const {
  std::filesystem::create_directories(home_ / "config");
  return runCommand({python(), "-c",
                     "import plistlib, sys\nplistlib.dump({'appAppearanceMode': sys.argv[2], "
                     "'interactiveTutorialPhase': 'completed'}, open(sys.argv[1], 'wb'))",
                     defaultsFile(), mode})
             .exitCode == 0;
}

// Merges into what is stored: given keys overwrite, others stay. A missing file counts as empty,
// but one that cannot be parsed makes the script fail before it opens the file for writing, and
// the result is false.
bool VelmoraDesktopSession::storePreferences(const nlohmann::json& values) const {
  std::filesystem::create_directories(home_ / "config");
  return runCommand({python(), "-c",
                     "import json, os, plistlib, sys\n"
                     "path = sys.argv[1]\n"
                     "stored = plistlib.load(open(path, 'rb')) if os.path.exists(path) else {}\n"
                     "stored.update(json.loads(sys.argv[2]))\n"
                     "plistlib.dump(stored, open(path, 'wb'))",
                     defaultsFile(), values.dump()})
             .exitCode == 0;
}

}  // namespace velmora::test
