// The tutorial media views on a desktop (Xvfb, openbox), driven as a user
// would: controls found over AT-SPI by accessible name and role, clicked
// through the X server, windows measured by xwininfo and photographed into
// build/screenshots/ for review.
#include <gtest/gtest.h>

#include "Views/Tutorial/TutorialPreviewPanel.h"
#include "Views/TutorialMediaFiles.h"
#include "Views/ViewHostDesktop.h"

using namespace velmora;
using namespace velmora::test;

namespace {

class TutorialMediaDesktop : public ViewHostDesktop {
 protected:
  // The area the window manager leaves to windows (without the tray's strip).
  static QRectF workArea() {
    const auto out = runCommand({"xprop", "-root", "_NET_WORKAREA"}).out;
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(R"(=\s*(\d+),\s*(\d+),\s*(\d+),\s*(\d+))"))) return {};
    return QRectF(std::stod(m[1]), std::stod(m[2]), std::stod(m[3]), std::stod(m[4]));
  }

  // The large preview's window: by title, sized by the rule for this screen.
  std::string expectPreviewWindow(const std::string& title, std::optional<double> aspect) {
    std::string panel;
    EXPECT_TRUE(waitUntil([&] { return !(panel = visibleWindow("^" + title + "$")).empty(); },
                          std::chrono::seconds(20)));
    if (panel.empty()) return panel;
    const QSizeF expected = TutorialPreviewPanel::contentSize(aspect, workArea()).size;
    EXPECT_TRUE(waitUntil([&] {
      const QSize size = clientSize(panel);
      return std::abs(size.width() - expected.width()) <= 1 && std::abs(size.height() - expected.height()) <= 1;
    })) << clientSize(panel).width() << "x" << clientSize(panel).height() << " for " << expected.width() << "x"
        << expected.height();
    return panel;
  }
};

}  // namespace

TEST_F(TutorialMediaDesktop, PosterPlaysInlineAndOpensOneLargePreviewAtATime) {
  ASSERT_TRUE(TutorialMediaFiles::video(resources_ / "clip.mp4", 640, 360, 4, 25));
  start({"video-element", resources_.path().string(), "clip", "mp4", std::to_string(16.0 / 9)});
  const auto poster = shoot(window_, "tutorial-video-poster");

  // Pressed until the poster gives way (a click while the window is still
  // being placed can miss).
  bool played = false;
  for (int attempt = 0; attempt < 3 && !played; ++attempt)
    played = click("Play tutorial", "push button") && !find("Play tutorial", "push button", 2);
  ASSERT_TRUE(played);
  const auto playing = pictures(window_, "tutorial-video-playing", false, 100);
  ASSERT_TRUE(playing.has_value()) << "the picture did not move";
  EXPECT_GT(differingPixels(poster, *playing), 1000);

  ASSERT_TRUE(click("Open large preview for clip", "push button"));
  const std::string panel = expectPreviewWindow("clip", 16.0 / 9);
  ASSERT_FALSE(panel.empty());
  ASSERT_TRUE(heldStill(panel));
  // Floating controls with the full-screen button while the pointer is on the video.
  const QSize panelSize = clientSize(panel);
  runCommand({"xdotool", "mousemove", "--window", panel, std::to_string(panelSize.width() / 2),
              std::to_string(panelSize.height() / 2)});
  EXPECT_TRUE(find("Full screen", "push button"));
  shoot(panel, "tutorial-video-large-preview");
  // A second press while it is open: the same window.
  ASSERT_TRUE(click("Open large preview for clip", "push button"));
  settle(500);
  EXPECT_EQ(visibleWindow("^clip$"), panel);
  // Closed as a user closes it, then opened again: a new window.
  runCommand({"xdotool", "windowactivate", "--sync", panel});
  runCommand({"xdotool", "key", "--window", panel, "alt+F4"});
  ASSERT_TRUE(waitUntil([&] { return visibleWindow("^clip$").empty(); }));
  ASSERT_TRUE(click("Open large preview for clip", "push button"));
  const std::string reopened = expectPreviewWindow("clip", 16.0 / 9);
  EXPECT_FALSE(reopened.empty());
  EXPECT_NE(reopened, panel);
}

TEST_F(TutorialMediaDesktop, MissingFilesShowTheirPlaceholders) {
  start({"video-element", resources_.path().string(), "absent", "mp4"});
  EXPECT_FALSE(find("Open large preview for absent", "push button", 3)) << "no corner button without the file";
  ASSERT_TRUE(click("Play tutorial", "push button"));
  EXPECT_TRUE(find("Tutorial video missing", "label"));
  EXPECT_TRUE(find("absent.mp4", "label"));
  shoot(window_, "tutorial-video-missing");

  start({"media-attachment", resources_.path().string(), "image", "absent", "png"});
  EXPECT_TRUE(find("Tutorial media missing", "label"));
  EXPECT_TRUE(find("image:absent.png", "label"));
  shoot(window_, "tutorial-media-missing");
  // The large preview refuses a missing file: no window appears.
  ASSERT_TRUE(click("Show large preview", "push button"));
  settle(800);
  EXPECT_EQ(visibleWindow("^absent$"), "");
}

TEST_F(TutorialMediaDesktop, AGifAnimatesAndAStillImageStaysStill) {
  ASSERT_TRUE(TutorialMediaFiles::animatedGif(resources_ / "steps.gif"));
  ASSERT_TRUE(TutorialMediaFiles::png(resources_ / "still.png"));
  start({"media-attachment", resources_.path().string(), "animatedImage", "steps", "gif", "1.5"});
  const auto a = shoot(window_, "tutorial-media-gif-1");
  // A few shots, since one could land on the same frame a cycle later.
  long most = 0;
  for (int i = 0; i < 4 && most <= 1000; ++i) {
    settle(110);
    most = std::max(most, differingPixels(a, shoot(window_, "tutorial-media-gif-2")));
  }
  EXPECT_GT(most, 1000);

  // Portrait-ratio image in its large preview, sized by the rule.
  start({"media-attachment", resources_.path().string(), "image", "still", "png", "0.5"});
  EXPECT_TRUE(pictures(window_, "tutorial-media-png", true).has_value()) << "a still image that moves";
  ASSERT_TRUE(click("Show large preview", "push button"));
  const std::string panel = expectPreviewWindow("still", 0.5);
  ASSERT_FALSE(panel.empty());
  ASSERT_TRUE(heldStill(panel));
  shoot(panel, "tutorial-image-large-preview");
}
