// The AirPlay PIN panel on Xvfb with openbox beside a real, titled host
// window: its whole frame centred on the host's, staying put when the host
// moves, closed by the window manager and made anew at the next show.
#include "Views/Easy/EasyDesktopFrames.h"
#include "Views/Easy/EasyFloatingPanelPlacement.h"
#include "Views/ViewHostDesktop.h"

using namespace velmora;
using namespace velmora::test;

namespace {

class EasyPINPanelDesktop : public ViewHostDesktop {
 protected:
  QRectF screen() {
    const auto info = runCommand({"xwininfo", "-root"}).out;
    std::smatch w, h;
    std::regex_search(info, w, std::regex(R"(Width:\s+(\d+))"));
    std::regex_search(info, h, std::regex(R"(Height:\s+(\d+))"));
    return QRectF(0, 0, std::stoi(w[1]), std::stoi(h[1]));
  }
  std::string showPanel() {
    runCommand({"xdotool", "key", "--window", window_, "p"});
    std::string panel;
    waitUntil([&] { return !(panel = visibleWindow("^AirPlay PIN")).empty(); }, std::chrono::seconds(20));
    return panel;
  }
};

TEST_F(EasyPINPanelDesktop, CentredOnTheHostFrameAndMadeAnewAfterTheUsersClose) {
  start({"airplay-pin-panel", resources_.path().string()});
  // The host's frame at (100, 100), 1000 x 800 with its title bar.
  Frame host = *frameOf(window_);
  // xdotool places and sizes the client area inside the frame.
  runCommand({"xdotool", "windowsize", window_, std::to_string(1000 - host.left - host.right),
              std::to_string(800 - host.top - host.bottom)});
  runCommand({"xdotool", "windowmove", window_, std::to_string(100 + host.left), std::to_string(100 + host.top)});
  ASSERT_TRUE(waitUntil(
      [&] {
        host = *frameOf(window_);
        return host.frameX() == 100 && host.y - host.top == 100 && host.frameRight() - host.frameX() == 1000 &&
               host.height + host.top + host.bottom == 800;
      },
      std::chrono::seconds(10)))
      << "host frame at " << host.frameX() << "," << host.y - host.top << " client " << host.width << "x" << host.height
      << " extents " << host.left << "," << host.right << "," << host.top << "," << host.bottom;
  const std::string panel = showPanel();
  ASSERT_FALSE(panel.empty());
  // The whole frame, title bar included, is centred and kept 18 inside the screen.
  const QRectF hostFrame(host.frameX(), host.y - host.top, host.width + host.left + host.right,
                         host.height + host.top + host.bottom);
  std::optional<Frame> shown;
  QPointF expected;
  ASSERT_TRUE(waitUntil(
      [&] {
        shown = frameOf(panel);
        if (!shown || shown->top == 0) return false;
        const QSizeF size(shown->width + shown->left + shown->right, shown->height + shown->top + shown->bottom);
        expected = EasyFloatingPanelPlacement::pinPanelOrigin(&hostFrame, size, screen());
        return std::abs(shown->frameX() - expected.x()) <= 1 && std::abs(shown->y - shown->top - expected.y()) <= 1;
      },
      std::chrono::seconds(10)))
      << "panel frame at " << (shown ? shown->frameX() : -1) << "," << (shown ? shown->y - shown->top : -1)
      << " expected " << expected.x() << "," << expected.y() << " host " << hostFrame.x() << "," << hostFrame.y() << " "
      << hostFrame.width() << "x" << hostFrame.height() << " panel " << (shown ? shown->width : -1) << "x"
      << (shown ? shown->height : -1) << " extents " << (shown ? shown->top : -1) << ","
      << (shown ? shown->bottom : -1);
  EXPECT_EQ(shown->width, 360);
  EXPECT_EQ(shown->height, 230);
  EXPECT_NE(runCommand({"xprop", "-id", panel, "_NET_WM_STATE"}).out.find("_NET_WM_STATE_ABOVE"), std::string::npos);
  shoot(panel, "easy-airplay-pin-panel");

  // Moving the host leaves the panel where it is.
  runCommand({"xdotool", "windowmove", window_, "200", "150"});
  ASSERT_TRUE(waitUntil([&] { return frameOf(window_)->x == 200; }, std::chrono::seconds(10)));
  settle(500);
  EXPECT_EQ(frameOf(panel)->frameX(), shown->frameX());

  // The user's close, then a new panel at the next show.
  ASSERT_EQ(runCommand({"wmctrl", "-c", "AirPlay PIN"}).exitCode, 0);
  ASSERT_TRUE(waitUntil([&] { return visibleWindow("^AirPlay PIN").empty(); }, std::chrono::seconds(10)));
  const std::string again = showPanel();
  ASSERT_FALSE(again.empty());
  EXPECT_NE(again, panel) << "a new panel window";
}

// Bottom to top, as the window manager stacks its clients.
int stackIndexOf(const std::string& id) {
  const std::string list = runCommand({"xprop", "-root", "_NET_CLIENT_LIST_STACKING"}).out;
  std::vector<unsigned long> ids;
  const std::regex hex("0x[0-9a-f]+");
  for (std::sregex_iterator it(list.begin(), list.end(), hex), end; it != end; ++it)
    ids.push_back(std::stoul(it->str(), nullptr, 16));
  const auto found = std::find(ids.begin(), ids.end(), std::stoul(id, nullptr, 0));
  return found == ids.end() ? -1 : int(found - ids.begin());
}

// Another panel kept on top, shown after the PIN over its place (as the
// tutorial's is), goes under the PIN: the digits stay whole.
TEST_F(EasyPINPanelDesktop, APanelShownLaterGoesUnderThePIN) {
  start({"airplay-pin-panel", resources_.path().string()});
  const std::string panel = showPanel();
  ASSERT_FALSE(panel.empty());
  runCommand({"xdotool", "key", "--window", window_, "t"});
  std::string other;
  ASSERT_TRUE(
      waitUntil([&] { return !(other = visibleWindow("^Tutorial Panel$")).empty(); }, std::chrono::seconds(20)));
  int pinIndex = -1, otherIndex = -1;
  EXPECT_TRUE(waitUntil(
      [&] {
        pinIndex = stackIndexOf(panel), otherIndex = stackIndexOf(other);
        return otherIndex >= 0 && pinIndex > otherIndex;
      },
      std::chrono::seconds(10)))
      << "PIN at " << pinIndex << ", the other panel at " << otherIndex;
  shoot(panel, "easy-airplay-pin-over-tutorial");
}

}  // namespace
