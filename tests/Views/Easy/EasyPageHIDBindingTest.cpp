// The Easy page on a desktop (Xvfb, openbox) with its surface bound to the
// HID controller over the loopback back-end: resized with xdotool and turned
// with its rotate key, the controller holds the frame (window coordinates,
// y up) and rotation the binder reported, and each change is bound once.
#include "Views/ViewHostDesktop.h"

using namespace velmora::test;

namespace {

class EasyPageHIDBinding : public ViewHostDesktop {
 protected:
  TempDir link_{"velmora-easy-link"};
  std::vector<std::string> bound_;  // each binding after the first report
  std::string held_;                // what the controller holds now

  // In the light appearance, so that the turned surface stands out from
  // the unpainted rest of the window in the screenshot.
  void startPage() {
    ASSERT_EQ(
        runCommand({python(), "-c",
                    "import plistlib, sys\nplistlib.dump({'appAppearanceMode': 'light'}, open(sys.argv[1], 'wb'))",
                    (link_ / "defaults.plist").string()})
            .exitCode,
        0);
    start({"easy-page", link_.path().string()});
    window_ = visibleWindow("^Velmora View Host$");
  }

  void take(const std::string& line) {
    if (line.rfind("held ", 0) == 0) held_ = line.substr(5);
    if (line.rfind("bound ", 0) == 0) bound_.push_back(held_ = line.substr(6));
  }

  // Reads bindings until the controller holds `wanted`, then a little
  // longer so that a repeat would show.
  bool waitForBinding(const std::string& wanted) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto line = host_->readLine(std::chrono::milliseconds(500))) take(*line);
      if (held_.find(wanted) != std::string::npos) {
        while (auto more = host_->readLine(std::chrono::milliseconds(1500))) take(*more);
        return held_.find(wanted) != std::string::npos;
      }
    }
    return false;
  }

  void expectNoRepeats() const {
    for (std::size_t i = 1; i < bound_.size(); ++i) EXPECT_NE(bound_[i], bound_[i - 1]) << "bound twice: " << bound_[i];
  }
};

TEST_F(EasyPageHIDBinding, ControllerHoldsEachFrameAndRotationOnce) {
  startPage();
  ASSERT_TRUE(waitForBinding("frame=(0,0,390,844) rotation=0")) << held_;
  // A taller window: the height drives, the surface keeps the top-left corner.
  runCommand({"xdotool", "windowsize", window_, "500", "900"});
  ASSERT_TRUE(waitForBinding("frame=(0,0,416,900) rotation=0")) << held_;
  // Turned sideways in the same window: the width drives, 231 high at the top,
  // which in y-up coordinates starts 900 - 231 above the bottom.
  runCommand({"xdotool", "windowactivate", "--sync", window_});
  runCommand({"xdotool", "key", "--window", window_, "r"});
  ASSERT_TRUE(waitForBinding("frame=(0,669,500,231) rotation=90")) << held_;
  runCommand({"xdotool", "key", "--window", window_, "r"});
  ASSERT_TRUE(waitForBinding("frame=(0,669,500,231) rotation=270")) << held_;
  expectNoRepeats();
  EXPECT_EQ(held_.find("window=-1"), std::string::npos);
  // The turned stack paints the whole sideways surface and nothing below it.
  const auto shot = shoot(window_, "easy-page-hid-binding-270");
  auto brightness = [&](int x, int y) {
    auto r = runCommand({"convert", shot.string(), "-format",
                         "%[fx:int(255*p{" + std::to_string(x) + "," + std::to_string(y) + "}.intensity)]", "info:"});
    return std::atoi(r.out.c_str());
  };
  EXPECT_GT(brightness(250, 120), 180);
  EXPECT_GT(brightness(60, 200), 180);
  EXPECT_LT(brightness(250, 500), 40);
}

}  // namespace
