// The setup guide's window on a desktop (Xvfb, openbox) through
// velmora-view-host, used as a person would: keys and clicks through the X
// server, controls found over AT-SPI, the window measured by xwininfo, the
// four slides photographed into build/screenshots/. The guide video comes
// from python3's http.server on loopback.
#include <gtest/gtest.h>

#include "Views/TutorialMediaFiles.h"
#include "Views/ViewHostDesktop.h"

using namespace velmora;
using namespace velmora::test;

namespace {

class SetupGuideDesktop : public ViewHostDesktop {
 protected:
  std::filesystem::path errors_ = home_ / "host.log";
  std::string guide_;

  void startGuide(std::map<std::string, std::string> environment = {}) {
    start({"setup-guide", resources_.path().string()}, std::move(environment), errors_);
    ASSERT_TRUE(waitUntil([&] { return !(guide_ = visibleWindow("^Velmora Setup$")).empty(); },
                          std::chrono::seconds(20)));
    ASSERT_TRUE(heldStill(guide_));
  }

  // Viewable, and where and as large as it was at the look before.
  static bool heldStill(const std::string& window) {
    std::string last;
    return waitUntil(
        [&] {
          const std::string info = runCommand({"xwininfo", "-id", window}).out;
          const bool still = info.find("Map State: IsViewable") != std::string::npos && info == last;
          last = info;
          return still;
        },
        std::chrono::seconds(30));
  }

  // Pictures of the window, one after the other, until two in a row agree
  // (`same`) or differ in more than `moved` pixels; true when that came.
  bool pictures(const std::string& name, bool same, long moved = 0) {
    auto previous = shoot(guide_, name);
    int n = 0;
    return waitUntil(
        [&] {
          const auto next = shoot(guide_, name + "-" + std::to_string(++n % 2));
          const long differing = differingPixels(previous, next);
          previous = next;
          return differing >= 0 && (same ? differing == 0 : differing > moved);
        },
        std::chrono::seconds(60));
  }

  void key(const std::string& name, int times = 1) {
    runCommand({"xdotool", "windowactivate", "--sync", guide_});
    for (int i = 0; i < times; ++i) {
      runCommand({"xdotool", "key", name});
      settle(250);
    }
  }

  std::optional<bool> enabled(const std::string& name) {
    auto found = find(name, "push button", 5);
    return found ? std::optional<bool>((*found)["enabled"].get<bool>()) : std::nullopt;
  }

  bool guideCloses() {
    return waitUntil([&] { return visibleWindow("^Velmora Setup$").empty(); }, std::chrono::seconds(10));
  }

  void showAgain() {
    ASSERT_TRUE(click("Show setup guide", "push button"));
    ASSERT_TRUE(waitUntil([&] { return !(guide_ = visibleWindow("^Velmora Setup$")).empty(); },
                          std::chrono::seconds(10)));
    settle(400);
  }
};

}  // namespace

TEST_F(SetupGuideDesktop, SlidesChecksAndOneWindowAtATime) {
  startGuide();
  const QSize size = clientSize(guide_);
  EXPECT_GE(size.width(), 686);
  EXPECT_GE(size.height(), 703);
  runCommand({"xdotool", "windowsize", guide_, "300", "300"});
  settle(600);
  EXPECT_GE(clientSize(guide_).width(), 686) << "made smaller than its content";
  EXPECT_GE(clientSize(guide_).height(), 703);
  shoot(guide_, "setup-guide-welcome");
  EXPECT_TRUE(find("Welcome to Velmora", "label"));

  key("Return");
  EXPECT_TRUE(find("Video asset not linked yet", "label")) << "no address: the placeholder";
  shoot(guide_, "setup-guide-bluetooth-placeholder");
  key("Return");
  EXPECT_TRUE(find("iPhone steps video placeholder", "label"));
  shoot(guide_, "setup-guide-iphone");
  key("Return");
  EXPECT_EQ(enabled("Ready to Go"), false);
  shoot(guide_, "setup-guide-verification");
  ASSERT_TRUE(click("Bluetooth is on", "check box"));
  ASSERT_TRUE(click("iPhone is nearby", "check box"));
  settle(300);
  EXPECT_EQ(enabled("Ready to Go"), false) << "two of three ticked";
  ASSERT_TRUE(click("iPhone is unlocked", "check box"));
  settle(300);
  EXPECT_EQ(enabled("Ready to Go"), true);
  shoot(guide_, "setup-guide-verification-ready");

  // Asked to show while open: the same window, on the same slide, ticks kept.
  const std::string open = guide_;
  showAgain();
  EXPECT_EQ(guide_, open);
  EXPECT_EQ(enabled("Ready to Go"), true);
  ASSERT_TRUE(click("Ready to Go", "push button"));
  EXPECT_TRUE(guideCloses());

  // A show after closing: the welcome slide, nothing ticked.
  showAgain();
  EXPECT_TRUE(find("Welcome to Velmora", "label"));
  key("Return", 3);
  EXPECT_EQ(enabled("Ready to Go"), false);

  // Escape closes it on every slide.
  for (int slide = 3; slide >= 0; --slide) {
    SCOPED_TRACE(slide);
    key("Escape");
    EXPECT_TRUE(guideCloses());
    if (slide == 0) break;
    showAgain();
    key("Return", slide - 1);
  }
  const std::string log = readFile(errors_);
  EXPECT_NE(log.find("[SetupTutorialWindow] branch=reuse-existing-window"), std::string::npos);
  EXPECT_NE(log.find("close requested reason=ready-to-go branch=close-window"), std::string::npos);
  EXPECT_NE(log.find("close requested reason=not-now branch=close-window"), std::string::npos);
}

TEST_F(SetupGuideDesktop, TheGuideVideoStreamsOnlyOnItsSlideAndPlaysWhenAsked) {
  TempDir site{"velmora-guide-site"};
  ASSERT_TRUE(TutorialMediaFiles::video(site / "tutorial.mp4", 640, 360, 6, 25, false, true));
  const auto requests = site / "requests.log";
  ServiceProcess server({python(), sourcePath("tests/peers/guide_video_server.py"), site.path().string(),
                         requests.string()},
                        {});
  auto port = server.readLine(std::chrono::seconds(20));
  ASSERT_TRUE(port && port->rfind("port ", 0) == 0);
  startGuide({{"VELMORA_SETUP_GUIDE_VIDEO_URL", "http://127.0.0.1:" + port->substr(5) + "/tutorial.mp4"}});
  // The welcome slide is up, its media shown: nothing fetched for a later slide.
  ASSERT_TRUE(waitUntil([&] { return readFile(errors_).find("media appeared slide=welcome") != std::string::npos; },
                        std::chrono::seconds(30)));
  EXPECT_TRUE(find("Welcome to Velmora", "label"));
  EXPECT_EQ(readFile(requests), "") << "fetched before the bluetooth slide";

  key("Return");
  ASSERT_TRUE(waitUntil([&] { return readFile(requests).find("GET /tutorial.mp4") != std::string::npos; },
                        std::chrono::seconds(20)));
  // A playing video changes every 40 ms: two pictures in a row that agree
  // show it still, however long each took.
  EXPECT_TRUE(pictures("setup-guide-bluetooth-paused", true)) << "played by itself";

  ASSERT_TRUE(click("Play", "push button"));
  EXPECT_TRUE(pictures("setup-guide-bluetooth-playing", false, 100)) << "the picture did not move";
  EXPECT_NE(readFile(errors_).find("configure branch=create-player reason=appear linkID=bluetooth-connection-example"),
            std::string::npos);
}
