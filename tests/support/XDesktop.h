#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/TestServices.h"
#include "support/TestSupport.h"

namespace velmora::test {

// A desktop a user could have, on a display of its own: Xvfb, the openbox
// window manager and trayer as the system-tray host (XEmbed). While it
// lives, DISPLAY points at it.
class XDesktop {
 public:
  explicit XDesktop(const std::string& screen = "1600x1000x24");
  ~XDesktop();
  XDesktop(const XDesktop&) = delete;
  XDesktop& operator=(const XDesktop&) = delete;

  bool ready() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }
  const std::string& display() const { return display_; }
  // The window the window manager reports as active, if any.
  std::optional<unsigned long> activeWindow() const;

 private:
  std::unique_ptr<ServiceProcess> server_, windowManager_, tray_;
  std::unique_ptr<ScopedEnvironment> environment_;
  std::string display_, failure_;
};

// `xdotool search --onlyvisible` with these criteria (such as "--name",
// "^Velmora$"). A search that meets a window going away half-way ends on an
// X error and finds nothing, whatever else is mapped; it is run again, and
// only a search that went through (a match, or no match without an error)
// is given back.
CommandResult searchVisibleWindows(const std::vector<std::string>& criteria,
                                   std::chrono::seconds timeout = std::chrono::seconds(60));
// The ids such a search found, in its order; none when nothing matched.
std::vector<std::string> visibleWindows(const std::vector<std::string>& criteria);
// The first mapped window whose name matches; empty when none does.
std::string firstVisibleWindow(const std::string& name);

// Waits until the X window is viewable and holds still: where and as large
// as it was at the look before. False when it did not within the limit.
bool windowHoldsStill(const std::string& window, std::chrono::seconds limit = std::chrono::seconds(30));

// The control as `find` gives it over AT-SPI, once two looks in a row agree
// on its place and size: each look takes a while, so two that agree mean
// the layout is done and the toolkit knows where its window is.
std::optional<nlohmann::json> steadyControl(const std::function<std::optional<nlohmann::json>()>& find);

}  // namespace velmora::test
