// The setup guide's window on a desktop (Xvfb, openbox) through
// velmora-view-host, used as a person would: keys and clicks through the X
// server, controls found over AT-SPI, the window measured by xwininfo, the
// four slides photographed into build/screenshots/. The guide video comes
// from python3's http.server on loopback.
#include <gtest/gtest.h>

#include "Views/Easy/XWindowGeometry.h"
#include "Views/TutorialMediaFiles.h"
#include "Views/ViewHostDesktop.h"
#include "support/VelmoraDesktopSession.h"

using namespace velmora;
using namespace velmora::test;

namespace {

class SetupGuideDesktop : public ViewHostDesktop {
 protected:
  std::filesystem::path errors_ = home_ / "host.log";
  std::string guide_;

  void startGuide(std::map<std::string, std::string> environment = {}) {
    start({"setup-guide", resources_.path().string()}, std::move(environment), errors_);
    ASSERT_TRUE(
        waitUntil([&] { return !(guide_ = visibleWindow("^Velmora Setup$")).empty(); }, std::chrono::seconds(20)));
    ASSERT_TRUE(waitUntil([&] { return mediaShown() > 0; }, std::chrono::seconds(30)));
    ASSERT_TRUE(heldStill(guide_));
  }

  // How often a slide's media has come up.
  std::size_t mediaShown() const { return xwindow::logCount(errors_, "[SetupTutorial] media appeared"); }

  void key(const std::string& name) {
    runCommand({"xdotool", "windowactivate", "--sync", guide_});
    runCommand({"xdotool", "key", name});
  }

  // Return, as a person presses it: once per slide, each time after the next
  // slide's media has come up.
  void next(int times = 1) {
    for (int i = 0; i < times; ++i) {
      const std::size_t shown = mediaShown();
      key("Return");
      ASSERT_TRUE(waitUntil([&] { return mediaShown() > shown; }, std::chrono::seconds(30))) << "no next slide";
    }
  }

  // Ticks a check box and waits until it shows the tick.
  bool tick(const std::string& name) {
    if (!click(name, "check box")) return false;
    return waitUntil(
        [&] {
          const auto box = find(name, "check box", 5);
          return box && box->value("checked", false);
        },
        std::chrono::seconds(30));
  }

  std::optional<bool> enabled(const std::string& name) {
    auto found = find(name, "push button", 5);
    return found ? std::optional<bool>((*found)["enabled"].get<bool>()) : std::nullopt;
  }

  bool guideCloses() {
    return waitUntil([&] { return visibleWindow("^Velmora Setup$").empty(); }, std::chrono::seconds(10));
  }

  // Asked to show again: a closed guide's media comes up once more; an open
  // one stays as it is.
  void showAgain(bool open = false) {
    const std::size_t shown = mediaShown();
    ASSERT_TRUE(click("Show setup guide", "push button"));
    ASSERT_TRUE(
        waitUntil([&] { return !(guide_ = visibleWindow("^Velmora Setup$")).empty(); }, std::chrono::seconds(30)));
    if (!open) {
      ASSERT_TRUE(waitUntil([&] { return mediaShown() > shown; }, std::chrono::seconds(30)));
    }
    ASSERT_TRUE(heldStill(guide_));
  }
};

}  // namespace

TEST_F(SetupGuideDesktop, SlidesChecksAndOneWindowAtATime) {
  startGuide();
  const QSize size = clientSize(guide_);
  EXPECT_GE(size.width(), 686);
  EXPECT_GE(size.height(), 703);
  runCommand({"xdotool", "windowsize", guide_, "300", "300"});
  ASSERT_TRUE(heldStill(guide_));
  EXPECT_GE(clientSize(guide_).width(), 686) << "made smaller than its content";
  EXPECT_GE(clientSize(guide_).height(), 703);
  shoot(guide_, "setup-guide-welcome");
  EXPECT_TRUE(find("Welcome to Velmora", "label"));

  // No video address: each video slide shows its steps as a still, and no
  // text says a video or anything else is missing.
  auto saysSomethingIsMissing = [] {
    for (const std::string& text : atspiTexts("velmora-view-host"))
      if (text.find("placeholder") != std::string::npos || text.find("not linked") != std::string::npos) return text;
    return std::string();
  };
  ASSERT_NO_FATAL_FAILURE(next());
  EXPECT_TRUE(find("Bluetooth connection guide", "label"));
  EXPECT_TRUE(find("1. Open the Bluetooth setup\n2. Pair from iPhone settings\n3. Return to Velmora", "label"));
  EXPECT_EQ(saysSomethingIsMissing(), "");
  shoot(guide_, "setup-guide-bluetooth-steps");
  ASSERT_NO_FATAL_FAILURE(next());
  EXPECT_TRUE(find("iPhone setup guide", "label"));
  EXPECT_TRUE(
      find("1. Follow the iPhone prompts\n2. Keep the iPhone unlocked\n3. Come back to this computer", "label"));
  EXPECT_EQ(saysSomethingIsMissing(), "");
  shoot(guide_, "setup-guide-iphone");
  ASSERT_NO_FATAL_FAILURE(next());
  EXPECT_EQ(enabled("Ready to Go"), false);
  shoot(guide_, "setup-guide-verification");
  ASSERT_TRUE(tick("Bluetooth is on"));
  ASSERT_TRUE(tick("iPhone is nearby"));
  EXPECT_EQ(enabled("Ready to Go"), false) << "two of three ticked";
  ASSERT_TRUE(tick("iPhone is unlocked"));
  EXPECT_TRUE(waitUntil([&] { return enabled("Ready to Go") == true; }, std::chrono::seconds(30)));
  shoot(guide_, "setup-guide-verification-ready");

  // Asked to show while open: the same window, on the same slide, ticks kept.
  const std::string open = guide_;
  showAgain(true);
  EXPECT_EQ(guide_, open);
  EXPECT_EQ(enabled("Ready to Go"), true);
  ASSERT_TRUE(click("Ready to Go", "push button"));
  EXPECT_TRUE(guideCloses());

  // A show after closing: the welcome slide, nothing ticked.
  showAgain();
  EXPECT_TRUE(find("Welcome to Velmora", "label"));
  ASSERT_NO_FATAL_FAILURE(next(3));
  EXPECT_EQ(enabled("Ready to Go"), false);

  // Escape closes it on every slide.
  for (int slide = 3; slide >= 0; --slide) {
    SCOPED_TRACE(slide);
    key("Escape");
    EXPECT_TRUE(guideCloses());
    if (slide == 0) break;
    showAgain();
    ASSERT_NO_FATAL_FAILURE(next(slide - 1));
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
  ServiceProcess server(
      {python(), sourcePath("tests/peers/guide_video_server.py"), site.path().string(), requests.string()}, {});
  auto port = server.readLine(std::chrono::seconds(20));
  ASSERT_TRUE(port && port->rfind("port ", 0) == 0);
  startGuide({{"VELMORA_SETUP_GUIDE_VIDEO_URL", "http://127.0.0.1:" + port->substr(5) + "/tutorial.mp4"}});
  // The welcome slide is up, its media shown: nothing fetched for a later slide.
  EXPECT_NE(readFile(errors_).find("media appeared slide=welcome"), std::string::npos);
  EXPECT_TRUE(find("Welcome to Velmora", "label"));
  EXPECT_EQ(readFile(requests), "") << "fetched before the bluetooth slide";

  ASSERT_NO_FATAL_FAILURE(next());
  // The player is made for the slide; on a loaded machine it may take a while to ask.
  ASSERT_TRUE(waitUntil([&] { return readFile(requests).find("GET /tutorial.mp4") != std::string::npos; },
                        std::chrono::seconds(90)));
  EXPECT_TRUE(pictures(guide_, "setup-guide-bluetooth-paused", true).has_value()) << "played by itself";

  ASSERT_TRUE(click("Play", "push button"));
  EXPECT_TRUE(pictures(guide_, "setup-guide-bluetooth-playing", false, 100).has_value()) << "the picture did not move";
  EXPECT_NE(readFile(errors_).find("configure branch=create-player reason=appear linkID=bluetooth-connection-example"),
            std::string::npos);
}
