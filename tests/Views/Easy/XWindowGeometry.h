// A window's place and size as xwininfo reports them, for the Easy window's
// desktop tests.
#pragma once

#include <gtest/gtest.h>

#include <QRect>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/TestPaths.h"
#include "support/TestSupport.h"
#include "support/XDesktop.h"

namespace velmora::test::xwindow {

inline void settle(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

// No window (none is mapped while the window is remade) is no geometry:
// xwininfo and xprop given an empty id wait for a click on a window.
inline QRect geometry(const std::string& window) {
  if (window.empty()) return {};
  const auto info = runCommand({"xwininfo", "-id", window}).out;
  auto field = [&](const char* name) {
    std::smatch m;
    return std::regex_search(info, m, std::regex(std::string(name) + R"(:\s+(-?\d+))")) ? std::stoi(m[1]) : 0;
  };
  return {field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height")};
}

// The largest mapped window whose name matches (a tray icon can share the name).
inline std::string visible(const std::string& name) {
  auto found = searchVisibleWindows({"--name", name});
  std::string best;
  long bestArea = -1;
  std::istringstream ids(found.out);
  for (std::string id; std::getline(ids, id);) {
    if (id.empty()) continue;
    const QRect g = geometry(id);
    const long area = long(g.width()) * g.height();
    if (area > bestArea) {
      bestArea = area;
      best = id;
    }
  }
  return best;
}

// The named window's id for a command: a search on a busy desktop can come
// back empty for a moment, and xdotool given no window does nothing.
inline std::string mapped(const std::string& name) {
  std::string id;
  waitUntil([&] { return !(id = visible(name)).empty(); }, std::chrono::seconds(20));
  return id;
}

// The toolkit's popup menus are override-redirect top-level windows with a
// class of their own (their window type stays "normal"): the viewable ones.
inline std::set<std::string> popups() {
  std::set<std::string> found;
  std::istringstream tree(runCommand({"xwininfo", "-root", "-children"}).out);
  for (std::string line; std::getline(tree, line);) {
    // Child lines start with the id; the header's lines name the root and its parent.
    const auto at = line.find_first_not_of(' ');
    if (at == std::string::npos || line.compare(at, 2, "0x") != 0) continue;
    const std::string id = line.substr(at, line.find(' ', at) - at);
    const std::string info = runCommand({"xwininfo", "-id", id}).out;
    if (info.find("Map State: IsViewable") == std::string::npos ||
        info.find("Override Redirect State: yes") == std::string::npos)
      continue;
    const QRect g = geometry(id);
    if (g.width() < 20 || g.height() < 20) continue;
    if (runCommand({"xprop", "-id", id, "WM_CLASS"}).out.find('=') == std::string::npos) continue;
    found.insert(id);
  }
  return found;
}

// A popup that was not there before, or "" while there is none.
inline std::string newPopup(const std::set<std::string>& before) {
  for (const auto& id : popups())
    if (!before.contains(id)) return id;
  return {};
}

// A popup menu that was not there before is mapped: keys sent from then on
// go to it.
inline bool popupMenuShown(const std::set<std::string>& before) { return !newPopup(before).empty(); }

// Waits until the named window holds still, then returns where it is.
inline QRect settled(const std::string& name) {
  QRect last = geometry(visible(name));
  waitUntil(
      [&] {
        settle(300);
        const QRect now = geometry(visible(name));
        const bool still = now == last && !now.isEmpty();
        last = now;
        return still;
      },
      std::chrono::seconds(10));
  return last;
}

// A property of the window as xprop prints it; empty without a window.
inline std::string property(const std::string& window, const std::string& name) {
  return window.empty() ? std::string() : runCommand({"xprop", "-id", window, name}).out;
}

// The window's parent: the window manager's frame around it; empty without a window.
inline std::string parent(const std::string& window) {
  if (window.empty()) return {};
  const auto info = runCommand({"xwininfo", "-children", "-id", window}).out;
  std::smatch m;
  return std::regex_search(info, m, std::regex(R"(Parent window id: (0x[0-9a-f]+))")) ? m[1].str() : std::string();
}

// Width to height within a pixel of the aspect.
inline bool hasAspect(const QRect& g, double aspect) {
  return g.width() > 0 && std::abs(g.width() - aspect * g.height()) <= 1.0;
}

inline std::string describe(const QRect& g) {
  return std::to_string(g.x()) + "," + std::to_string(g.y()) + " " + std::to_string(g.width()) + "x" +
         std::to_string(g.height());
}

inline void xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  EXPECT_EQ(runCommand(args).exitCode, 0);
}

// How many lines of the log hold the text.
inline std::size_t logCount(const std::filesystem::path& log, const std::string& text) {
  std::ifstream in(log);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) count += line.find(text) != std::string::npos;
  return count;
}

// Each resize the sizing controller sees, its own or another's, ends with this line.
inline constexpr const char* resizeEnded = "[EasySizing] didEndLiveResize startContentWidth";

// A user resizing the named window, which has the aspect: a drag from its
// bottom-right cut corner (+40, +10) lets the width lead and keeps the
// top-left; a size change from outside with the pointer 20 px from the left
// edge at mid height leaves the size; with the pointer in a corner it takes
// the aspect. `log` is where the program writes its log: each step waits for
// its answer there.
inline void expectCornerOnlyResizing(const std::string& name, double aspect, const std::string& shot,
                                     const std::filesystem::path& log) {
  const QRect start = geometry(mapped(name));
  std::size_t seen = logCount(log, resizeEnded);
  auto answered = [&] {
    const bool ok = waitUntil([&] { return logCount(log, resizeEnded) > seen; }, std::chrono::seconds(20));
    seen = logCount(log, resizeEnded);
    return ok;
  };
  const int x = start.x() + start.width() - 3, y = start.y() + start.height() - 3;
  xdotool({"mousemove", std::to_string(x), std::to_string(y), "sleep", "0.2", "mousedown", "1"});
  for (int step = 1; step <= 4; ++step)
    xdotool({"mousemove", std::to_string(x + 10 * step), std::to_string(y + 5 * step / 2), "sleep", "0.1"});
  xdotool({"mouseup", "1"});
  EXPECT_TRUE(answered()) << "the drag did not end";
  const QRect dragged = settled(name);
  runCommand({"import", "-window", "root",
              (std::filesystem::path(velmora::test::binaryDir()) / "screenshots" / (shot + ".png")).string()},
             {}, std::chrono::seconds(30));
  EXPECT_NEAR(dragged.width(), start.width() + 40, 2) << describe(dragged);
  EXPECT_TRUE(hasAspect(dragged, aspect)) << describe(dragged);
  EXPECT_EQ(dragged.topLeft(), start.topLeft());

  xdotool({"mousemove", std::to_string(dragged.x() + 20), std::to_string(dragged.y() + dragged.height() / 2)});
  xdotool({"windowsize", mapped(name), std::to_string(dragged.width() + 60), std::to_string(dragged.height() + 10)});
  EXPECT_TRUE(answered()) << "the size change from the edge was not answered";
  const QRect refused = settled(name);
  EXPECT_EQ(refused.size(), dragged.size()) << describe(refused);

  xdotool({"mousemove", std::to_string(refused.x() + refused.width() - 2),
           std::to_string(refused.y() + refused.height() - 2)});
  xdotool({"windowsize", mapped(name), std::to_string(refused.width() + 60), std::to_string(refused.height() + 10)});
  EXPECT_TRUE(answered()) << "the size change from the corner was not answered";
  const QRect cornered = settled(name);
  EXPECT_NEAR(cornered.width(), refused.width() + 60, 2) << describe(cornered);
  EXPECT_TRUE(hasAspect(cornered, aspect)) << describe(cornered);
}

}  // namespace velmora::test::xwindow
