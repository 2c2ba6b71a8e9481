/*
 * Brings up a private X desktop from child processes and queries windows by running command-line X
 * tools. The constructor works in a fixed order (server, DISPLAY, window manager, tray) because
 * each later program needs the earlier ones, and whatever step fails leaves its message in
 * failure_. The window queries take no desktop object: they find the display through the
 * environment, so they look at this desktop only while an XDesktop lives.
 */
#include "support/XDesktop.h"

#include <regex>
#include <sstream>

namespace velmora::test {

XDesktop::XDesktop(const std::string& screen) {
  for (const char* program : {"Xvfb", "openbox", "trayer", "xprop", "xdotool"})
    if (!programAvailable(program)) {
      failure_ = std::string(program) + " is not installed";
      return;
    }
  // Xvfb picks a free display and writes its number. Now and then, with many
  // servers starting at once, the window manager cannot reach the display it
  // was given and exits; a fresh server on another display is tried then.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Assigning a new object to a unique_ptr builds it before the old one is destroyed. These
    // resets make sure the previous attempt's window manager and DISPLAY setting are gone before
    // the next ones are made.
    windowManager_.reset();
    environment_.reset();
    server_ = std::make_unique<ServiceProcess>(
        std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp"},
        ServiceProcess::Options{});
    auto number = server_->readLine(std::chrono::seconds(30));
    if (!number || number->empty()) {
      failure_ = "Xvfb gave no display";
      return;
    }
    // The server writes a bare number, so "7" becomes ":7".
    display_ = ":" + *number;
    // Must be set before openbox starts, which is told its display in no other way.
    environment_ = std::make_unique<ScopedEnvironment>("DISPLAY", display_);
    ServiceProcess::Options quiet;
    quiet.captureStdout = false;
    windowManager_ = std::make_unique<ServiceProcess>(std::vector<std::string>{"openbox"}, quiet);
    // Ends early when openbox exits, so a failed attempt does not use up the whole minute.
    // Otherwise it waits for the root window property that a running window manager sets.
    const bool managed = waitUntil(
        [&] {
          return !windowManager_->running() ||
                 runCommand({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).out.find("window id") != std::string::npos;
        },
        std::chrono::seconds(60));
    // The wait also succeeds when openbox has exited, so running() is asked again to tell the two
    // outcomes apart.
    if (managed && windowManager_->running()) {
      // Drops the message of an earlier attempt, since ready() is true only while failure_ is
      // empty.
      failure_.clear();
      break;
    }
    failure_ = "openbox did not start";
  }
  if (!failure_.empty()) return;
  ServiceProcess::Options quiet;
  quiet.captureStdout = false;
  tray_ = std::make_unique<ServiceProcess>(
      std::vector<std::string>{"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120",
                               "--height", "24"},
      quiet);
  if (!waitUntil(
          [] {
            return runCommand({"xdotool", "search", "--classname", "trayer"}).exitCode == 0;
          },
          std::chrono::seconds(30)))
    failure_ = "trayer did not start";
}

XDesktop::~XDesktop() {
  // Clients go before the server they are connected to, and the DISPLAY setting goes last.
  tray_.reset();
  windowManager_.reset();
  server_.reset();
  environment_.reset();
}

std::optional<unsigned long> XDesktop::activeWindow() const {
  std::smatch match;
  const std::string out = runCommand({"xprop", "-root", "_NET_ACTIVE_WINDOW"}).out;
  // For output ending in "# 0x1e00003" the group holds "0x1e00003", which base 16 turns into
  // 31457283. Output without such an id gives nullopt.
  if (!std::regex_search(out, match, std::regex("# (0x[0-9a-fA-F]+)"))) return std::nullopt;
  return std::stoul(match[1].str(), nullptr, 16);
}

CommandResult searchVisibleWindows(const std::vector<std::string>& criteria, std::chrono::seconds timeout) {
  std::vector<std::string> argv{"xdotool", "search", "--onlyvisible"};
  argv.insert(argv.end(), criteria.begin(), criteria.end());
  CommandResult found;
  // Each attempt that is cut short met a window that has gone since; a
  // bounded number of them keeps a broken display from spinning forever.
  for (int attempt = 0; attempt < 20; ++attempt) {
    found = runCommand(argv, {}, timeout);
    // Exit code 1 with nothing on stderr is an honest "no match" and ends the loop. After 20
    // attempts the last result is returned even if it failed.
    if (found.exitCode == 0 || (found.exitCode == 1 && found.err.empty())) break;
  }
  return found;
}

std::vector<std::string> visibleWindows(const std::vector<std::string>& criteria) {
  const CommandResult found = searchVisibleWindows(criteria);
  std::vector<std::string> ids;
  if (found.exitCode != 0) return ids;
  std::istringstream lines(found.out);
  for (std::string id; lines >> id;) ids.push_back(id);
  return ids;
}

std::string firstVisibleWindow(const std::string& name) {
  const auto ids = visibleWindows({"--name", name});
  return ids.empty() ? std::string() : ids.front();
}

bool windowHoldsStill(const std::string& window, std::chrono::seconds limit) {
  std::string last;
  return waitUntil(
      [&] {
        const std::string info = runCommand({"xwininfo", "-id", window}).out;
        // `last` starts empty, so the first look can never pass; at least two equal looks are
        // needed.
        const bool still = info.find("Map State: IsViewable") != std::string::npos && info == last;
        last = info;
        return still;
      },
      limit);
}

std::optional<nlohmann::json> steadyControl(const std::function<std::optional<nlohmann::json>()>& find) {
  std::optional<nlohmann::json> rect, again = find();
  // Dereferences both optionals, so it may be called only after both were found to hold a value.
  const auto same = [&](const char* key) { return (*rect)[key] == (*again)[key]; };
  const bool steady = waitUntil(
      [&] {
        // Slides a window of two looks: for positions A, B, B the first poll compares A with B and
        // the second B with B, which ends the wait. A look that finds nothing breaks the run.
        rect = again;
        again = find();
        return rect && again && same("x") && same("y") && same("windowX") && same("windowY") && same("width") &&
               same("height");
      },
      std::chrono::seconds(60));
  return steady ? again : std::nullopt;
}

}  // namespace velmora::test
