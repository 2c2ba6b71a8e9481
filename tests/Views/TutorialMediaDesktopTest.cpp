// The tutorial media views on a desktop (Xvfb, openbox), driven as a user
// would: controls found over AT-SPI by accessible name and role, clicked
// through the X server, windows measured by xwininfo and photographed into
// build/screenshots/ for review.
#include <gtest/gtest.h>

#include "Views/Easy/XWindowGeometry.h"
#include "Views/Tutorial/TutorialPreviewPanel.h"
#include "Views/TutorialMediaFiles.h"
#include "Views/ViewHostDesktop.h"

using namespace velmora;
using namespace velmora::test;

namespace {

class TutorialMediaDesktop : public ViewHostDesktop {
 protected:
  std::filesystem::path log_ = home_ / "host.log";

  // Waits until the host's log holds the text more often than `before`.
  bool loggedMore(const std::string& text, std::size_t before) const {
    return waitUntil([&] { return xwindow::logCount(log_, text) > before; }, std::chrono::seconds(30));
  }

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
    EXPECT_TRUE(
        waitUntil([&] { return !(panel = visibleWindow("^" + title + "$")).empty(); }, std::chrono::seconds(20)));
    if (panel.empty()) return panel;
    const QSizeF expected = TutorialPreviewPanel::contentSize(aspect, workArea()).size;
    EXPECT_TRUE(waitUntil(
        [&] {
          const QSize size = clientSize(panel);
          return std::abs(size.width() - expected.width()) <= 1 && std::abs(size.height() - expected.height()) <= 1;
        },
        std::chrono::seconds(30)))
        << clientSize(panel).width() << "x" << clientSize(panel).height() << " for " << expected.width() << "x"
        << expected.height();
    return panel;
  }
};

}  // namespace

TEST_F(TutorialMediaDesktop, PosterPlaysInlineAndOpensOneLargePreviewAtATime) {
  ASSERT_TRUE(TutorialMediaFiles::video(resources_ / "clip.mp4", 640, 360, 4, 25));
  start({"video-element", resources_.path().string(), "clip", "mp4", std::to_string(16.0 / 9)}, {}, log_);
  const auto poster = shoot(window_, "tutorial-video-poster");

  ASSERT_TRUE(click("Play tutorial", "push button"));
  ASSERT_TRUE(loggedMore("[TutorialVideoPlayer] inline play tapped", 0));
  ASSERT_TRUE(waitUntil([&] { return !find("Play tutorial", "push button", 1); }, std::chrono::seconds(30)))
      << "the poster stayed";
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
  // A second press while it is open: the same window, once the press is
  // handled. The panel, kept above, lies over the corner button until the
  // host goes up to the top of the screen.
  const int hostTop = xwindow::geometry(window_).y();
  runCommand({"xdotool", "windowmove", window_, "40", "0"});
  ASSERT_TRUE(waitUntil([&] { return xwindow::geometry(window_).y() < hostTop; }, std::chrono::seconds(10)));
  ASSERT_TRUE(heldStill(window_));
  const std::size_t shown = xwindow::logCount(log_, "[TutorialVideoLargePreview] shown");
  ASSERT_TRUE(click("Open large preview for clip", "push button"));
  ASSERT_TRUE(loggedMore("[TutorialVideoLargePreview] shown", shown));
  ASSERT_TRUE(heldStill(panel));
  EXPECT_EQ(visibleWindow("^clip$"), panel);
  // Closed as a user closes it, by the window manager's close of this
  // window (its title bar's button), then opened again: a new window. A
  // key press would close whichever window holds the focus at that moment,
  // the host's too, which ends the host.
  const std::size_t closed = xwindow::logCount(log_, "[TutorialVideoLargePreview] closed");
  ASSERT_EQ(runCommand({"wmctrl", "-i", "-c", panel}).exitCode, 0);
  ASSERT_TRUE(loggedMore("[TutorialVideoLargePreview] closed", closed));
  ASSERT_TRUE(waitUntil([&] { return visibleWindow("^clip$").empty(); }, std::chrono::seconds(30)));
  ASSERT_EQ(visibleWindow("^Velmora View Host$"), window_) << "the host's window went with the panel";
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

  start({"media-attachment", resources_.path().string(), "image", "absent", "png"}, {}, log_);
  EXPECT_TRUE(find("Tutorial media missing", "label"));
  EXPECT_TRUE(find("image:absent.png", "label"));
  shoot(window_, "tutorial-media-missing");
  // The large preview refuses a missing file: no window appears.
  ASSERT_TRUE(click("Show large preview", "push button"));
  EXPECT_TRUE(loggedMore("[InteractiveTutorialLargeMediaPreview] show skipped", 0));
  EXPECT_EQ(visibleWindow("^absent$"), "");
}

TEST_F(TutorialMediaDesktop, AGifAnimatesAndAStillImageStaysStill) {
  ASSERT_TRUE(TutorialMediaFiles::animatedGif(resources_ / "steps.gif"));
  ASSERT_TRUE(TutorialMediaFiles::png(resources_ / "still.png"));
  start({"media-attachment", resources_.path().string(), "animatedImage", "steps", "gif", "1.5"});
  EXPECT_TRUE(pictures(window_, "tutorial-media-gif", false, 1000).has_value()) << "the GIF did not animate";

  // Portrait-ratio image in its large preview, sized by the rule.
  start({"media-attachment", resources_.path().string(), "image", "still", "png", "0.5"});
  EXPECT_TRUE(pictures(window_, "tutorial-media-png", true).has_value()) << "a still image that moves";
  ASSERT_TRUE(click("Show large preview", "push button"));
  const std::string panel = expectPreviewWindow("still", 0.5);
  ASSERT_FALSE(panel.empty());
  ASSERT_TRUE(heldStill(panel));
  shoot(panel, "tutorial-image-large-preview");
}
