// What the desktop tests of velmora-view-host share: a desktop (Xvfb,
// openbox) with an accessibility bus, the host started with a scene, and a
// user's means: controls found over AT-SPI by accessible name and role,
// clicks through the X server, windows measured and photographed into
// build/screenshots/ for review.
#pragma once

#include <gtest/gtest.h>

#include <QSize>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "support/TestPaths.h"
#include "support/TestServices.h"
#include "support/TestSupport.h"
#include "support/XDesktop.h"

namespace velmora::test {

class ViewHostDesktop : public ::testing::Test {
 protected:
  using json = nlohmann::json;
  static inline const std::filesystem::path shots = std::filesystem::path(velmora::test::binaryDir()) / "screenshots";

  XDesktop desktop_;
  AccessibilityBus accessibility_;
  TempDir resources_{"velmora-media"};
  TempDir home_{"velmora-media-home"};
  std::unique_ptr<ServiceProcess> host_;
  std::string window_;

  void SetUp() override {
    ASSERT_TRUE(desktop_.ready()) << desktop_.failure();
    ASSERT_TRUE(accessibility_.ready()) << accessibility_.failure();
    std::filesystem::create_directories(shots);
  }

  // The host with `arguments` (the scene and its arguments), its standard
  // error into `errors` when given; waits for its window.
  void start(std::vector<std::string> arguments, std::map<std::string, std::string> environment = {},
             const std::filesystem::path& errors = {}) {
    host_.reset();
    ServiceProcess::Options options;
    std::filesystem::create_directories(home_ / "runtime");
    std::filesystem::permissions(home_ / "runtime", std::filesystem::perms::owner_all);
    options.environment = {{"QT_QPA_PLATFORM", "xcb"},
                           {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"},
                           {"XDG_RUNTIME_DIR", (home_ / "runtime").string()}};
    options.environment.merge(environment);
    arguments.insert(arguments.begin(), velmora::test::binaryPath("/tests/tools/velmora-view-host"));
    if (!errors.empty())
      arguments.insert(arguments.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>>'" + errors.string() + "'"});
    host_ = std::make_unique<ServiceProcess>(arguments, options);
    auto ready = host_->readLine(std::chrono::seconds(30));
    ASSERT_TRUE(ready && ready->rfind("ready ", 0) == 0) << (ready ? *ready : "no ready line");
    // Placed: the window holds still. Some views remake their native window
    // while they set up, so each look takes the one mapped now.
    ASSERT_TRUE(waitUntil(
        [&] {
          window_ = visibleWindow("^Velmora View Host$");
          return !window_.empty() && windowHoldsStill(window_, std::chrono::seconds(5));
        },
        std::chrono::seconds(60)));
  }

  static void settle(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

  static std::string visibleWindow(const std::string& name) { return firstVisibleWindow(name); }

  std::optional<json> find(const std::string& name, const std::string& role, int seconds = 20) {
    auto r = runCommand(
        {python(), sourcePath("tests/peers/atspi_rect.py"), "velmora-view-host", name, role, std::to_string(seconds)},
        {}, std::chrono::seconds(seconds + 30));
    if (r.exitCode != 0) return std::nullopt;
    return json::parse(r.out);
  }

  // A click while the window is still being placed can miss: the control is
  // clicked once the toolkit's idea of its place holds.
  bool click(const std::string& name, const std::string& role) {
    auto rect = steadyControl([&] { return find(name, role); });
    if (!rect) return false;
    const int x = (*rect)["x"].get<int>() + (*rect)["width"].get<int>() / 2;
    const int y = (*rect)["y"].get<int>() + (*rect)["height"].get<int>() / 2;
    return runCommand({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "sleep", "0.2", "click", "1"})
               .exitCode == 0;
  }

  static std::filesystem::path shoot(const std::string& window, const std::string& name) {
    const auto file = shots / (name + ".png");
    runCommand({"import", "-window", window, file.string()}, {}, std::chrono::seconds(30));
    return file;
  }

  // How many pixels differ, by ImageMagick.
  static long differingPixels(const std::filesystem::path& a, const std::filesystem::path& b) {
    auto r = runCommand({"compare", "-metric", "AE", a.string(), b.string(), "null:"});
    try {
      return std::stol(r.err);
    } catch (...) {
      return -1;
    }
  }

  static bool heldStill(const std::string& window) { return windowHoldsStill(window); }

  // Pictures of the window, one after the other, until two in a row differ
  // in at most (`same`) or in more than `moved` pixels; the last one when
  // that came. A playing video changes every frame: two pictures in a row
  // that agree show it still, however long each took on a loaded machine.
  static std::optional<std::filesystem::path> pictures(const std::string& window, const std::string& name, bool same,
                                                       long moved = 0) {
    auto previous = shoot(window, name);
    int n = 0;
    const bool came = waitUntil(
        [&] {
          const auto next = shoot(window, name + "-" + std::to_string(++n % 2));
          const long differing = differingPixels(previous, next);
          previous = next;
          return differing >= 0 && (same ? differing <= moved : differing > moved);
        },
        std::chrono::seconds(60));
    return came ? std::optional(previous) : std::nullopt;
  }

  static QSize clientSize(const std::string& window) {
    if (window.empty()) return {};  // xwininfo would wait for a click on a window
    const auto info = runCommand({"xwininfo", "-id", window}).out;
    std::smatch w, h;
    std::regex_search(info, w, std::regex(R"(Width:\s+(\d+))"));
    std::regex_search(info, h, std::regex(R"(Height:\s+(\d+))"));
    return {w.empty() ? 0 : std::stoi(w[1]), h.empty() ? 0 : std::stoi(h[1])};
  }
};

}  // namespace velmora::test
