// Window frames on a real X desktop, as the window manager placed them.
#pragma once

#include <optional>
#include <regex>
#include <string>

#include "support/TestSupport.h"
#include "support/XDesktop.h"

namespace velmora::test {

struct Frame {
  int x = 0, y = 0, width = 0, height = 0;  // the client area, in root coordinates
  int left = 0, right = 0, top = 0, bottom = 0;  // the window manager's frame
  int frameX() const { return x - left; }
  int frameRight() const { return x + width + right; }
};

inline std::optional<Frame> frameOf(const std::string& window) {
  // An empty id would make xwininfo wait for a click on a window.
  if (window.empty()) return std::nullopt;
  const auto info = runCommand({"xwininfo", "-id", window}).out;
  Frame f;
  auto value = [&](const char* label) -> std::optional<int> {
    std::smatch m;
    if (!std::regex_search(info, m, std::regex(std::string(label) + R"(:\s+(-?\d+))"))) return std::nullopt;
    return std::stoi(m[1]);
  };
  const auto x = value("Absolute upper-left X"), y = value("Absolute upper-left Y"), w = value("Width"),
             h = value("Height");
  if (!x || !y || !w || !h) return std::nullopt;
  f.x = *x, f.y = *y, f.width = *w, f.height = *h;
  const auto extents = runCommand({"xprop", "-id", window, "_NET_FRAME_EXTENTS"}).out;
  std::smatch m;
  if (std::regex_search(extents, m, std::regex(R"(= (\d+), (\d+), (\d+), (\d+))")))
    f.left = std::stoi(m[1]), f.right = std::stoi(m[2]), f.top = std::stoi(m[3]), f.bottom = std::stoi(m[4]);
  return f;
}

inline std::string visibleWindow(const std::string& title) { return firstVisibleWindow("^" + title + "$"); }

}  // namespace velmora::test
