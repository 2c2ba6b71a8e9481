// The pairing tutorial over the Bluetooth panel on a desktop with a window
// manager, the loopback Bluetooth stack behind it: a person's clicks through
// the spotlight, the instruction panel standing beside the open selector,
// its paging by pointer and by keyboard, the restart wait and its retry.
#include <QRect>
#include <algorithm>
#include <regex>

#include "Views/ViewHostDesktop.h"
#include "support/VelmoraDesktopSession.h"

namespace velmora::test {

namespace {

QRect clientGeometry(const std::string& window) {
  const auto info = runCommand({"xwininfo", "-id", window}).out;
  auto field = [&](const char* name) {
    std::smatch m;
    return std::regex_search(info, m, std::regex(std::string(name) + R"(:\s+(-?\d+))")) ? std::stoi(m[1]) : 0;
  };
  return {field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height")};
}

// The window with the decoration the window manager put around it.
// The horizontal gap between two frames side by side, or a large number.
int besideGap(const QRect& a, const QRect& b) {
  const int gap = a.left() > b.right() ? a.left() - b.right() - 1 : b.left() - a.right() - 1;
  return gap >= 0 && a.top() <= b.bottom() && b.top() <= a.bottom() ? gap : 1 << 20;
}

QRect frameGeometry(const std::string& window) {
  const QRect client = clientGeometry(window);
  const auto extents = runCommand({"xprop", "-id", window, "_NET_FRAME_EXTENTS"}).out;
  std::smatch m;
  if (!std::regex_search(extents, m, std::regex(R"((\d+), (\d+), (\d+), (\d+))"))) return client;
  return client.adjusted(-std::stoi(m[1]), -std::stoi(m[3]), std::stoi(m[2]), std::stoi(m[4]));
}

std::string describe(const QRect& r) {
  return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
         std::to_string(r.height());
}

class BluetoothPanelTutorialDesktop : public ViewHostDesktop {
 protected:
  // One counter, and only controls the selector has: a list, Select and Cancel.
  static void expectOnlyControlsThatExist() {
    const auto texts = atspiTexts("velmora-view-host");
    ASSERT_FALSE(texts.empty());
    for (const std::string& text : texts)
      for (const char* absent : {" / 10", "scroll all the way", "Click Connect next", "the X", "system sheet"})
        EXPECT_EQ(text.find(absent), std::string::npos) << text;
  }
  // Reads the host's lines until `line` comes.
  bool awaitLine(const std::string& line, std::chrono::seconds within = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      auto next = host_->readLine(std::chrono::seconds(2));
      if (next && *next == line) return true;
    }
    return false;
  }
  std::string awaitWindow(const std::string& name) {
    std::string id;
    waitUntil([&] { return !(id = visibleWindow(name)).empty(); }, std::chrono::seconds(20));
    return id;
  }
};

}  // namespace

TEST_F(BluetoothPanelTutorialDesktop, InstructionPanelBesideTheSelectorThroughTheRestartWait) {
  ASSERT_NO_FATAL_FAILURE(start({"bluetooth-panel-tutorial", resources_.path().string()}));
  const std::string panel = awaitWindow("^Connect Bluetooth Input$");
  ASSERT_FALSE(panel.empty());
  ASSERT_TRUE(find("Prepare Bluetooth", "push button"));
  ASSERT_TRUE(heldStill(panel));
  {
    // Beside the window it was opened from, about 12 apart (placed before the
    // window manager framed it), never over it.
    const QRect opener = frameGeometry(window_), shown = frameGeometry(panel);
    EXPECT_FALSE(shown.intersects(opener)) << describe(shown) << " / " << describe(opener);
    EXPECT_LE(besideGap(shown, opener), 16) << describe(shown) << " / " << describe(opener);
  }
  runCommand({"import", "-window", "root", (shots / "bluetooth-panel-spotlight-prepare.png").string()});

  // The ringed button takes the click; "Choose iPhone…" beside it does not yet.
  ASSERT_TRUE(click("Prepare Bluetooth", "push button"));
  ASSERT_TRUE(awaitLine("step chooseIPhone"));
  ASSERT_TRUE(heldStill(panel));
  runCommand({"import", "-window", "root", (shots / "bluetooth-panel-spotlight-choose.png").string()});
  ASSERT_TRUE(click("Choose iPhone…", "push button"));
  ASSERT_TRUE(awaitLine("step macBluetoothSelector"));

  const std::string selector = awaitWindow("^Choose your iPhone$");
  const std::string onboarding = awaitWindow("^Velmora Onboarding$");
  ASSERT_FALSE(selector.empty());
  ASSERT_FALSE(onboarding.empty());
  // The window manager has placed all three.
  ASSERT_TRUE(heldStill(panel) && heldStill(selector) && heldStill(onboarding));
  const QRect host = frameGeometry(panel).united(frameGeometry(selector));
  const QRect guide = frameGeometry(onboarding);
  EXPECT_LE(besideGap(guide, host), 16) << describe(host) << " / " << describe(guide);
  EXPECT_FALSE(guide.intersects(frameGeometry(selector)));
  EXPECT_EQ(clientGeometry(onboarding).size(), QSize(400, 700));
  // Shown without taking the focus.
  const auto active = runCommand({"xdotool", "getactivewindow"}).out;
  EXPECT_NE(std::stoul(active.empty() ? "0" : active), std::stoul(onboarding, nullptr, 0));
  runCommand({"import", "-window", "root", (shots / "bluetooth-instructions-selector-guide.png").string()});

  // Paging works while the selector is open and modal on the panel.
  ASSERT_TRUE(find("Read this first", "label"));
  ASSERT_TRUE(click("Continue", "push button"));
  ASSERT_TRUE(click("Continue", "push button"));
  ASSERT_TRUE(find("Required before connecting", "label"));
  expectOnlyControlsThatExist();
  ASSERT_TRUE(click("Back", "push button"));
  ASSERT_TRUE(find("Read this first", "label"));
  // Clicked into, it answers the keyboard: Tab reaches Continue, Space presses it.
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto at = find("Continue", "push button", 2);
        if (at && (*at)["focused"].get<bool>()) return true;
        runCommand({"xdotool", "key", "Tab"});
        return false;
      },
      std::chrono::seconds(20)));
  runCommand({"xdotool", "key", "space"});
  ASSERT_TRUE(find("Required before connecting", "label"));
  // The turned page keeps the focus on its footer.
  const auto understand = find("I understand", "push button");
  ASSERT_TRUE(understand);
  EXPECT_TRUE((*understand)["focused"].get<bool>());
  runCommand({"xdotool", "key", "space"});
  ASSERT_TRUE(find("Guided step 1 of 7", "label"));
  expectOnlyControlsThatExist();
  runCommand({"import", "-window", "root", (shots / "bluetooth-instructions-selector-slide.png").string()});

  // The phone chosen in the selector: the restart wait with its own layout.
  auto device = find("Bluetooth devices", "list");
  ASSERT_TRUE(device);
  runCommand({"xdotool", "mousemove", std::to_string((*device)["x"].get<int>() + 60),
              std::to_string((*device)["y"].get<int>() + 10), "click", "1"});
  ASSERT_TRUE(click("Select", "push button"));
  ASSERT_TRUE(awaitLine("step restartAlert"));
  ASSERT_TRUE(find("Finishing pairing", "label"));
  ASSERT_TRUE(heldStill(panel));
  runCommand({"import", "-window", "root", (shots / "bluetooth-instructions-restart-wait.png").string()});
  // A wait that a missing phone never ends says what it needs, the way to
  // the picture, the PIN in it, and the way back; Skip is there to press.
  {
    const auto texts = atspiTexts("velmora-view-host");
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(),
                            [](const std::string& t) {
                              return t.find("Bluetooth Settings open") != std::string::npos &&
                                     t.find("PIN") != std::string::npos &&
                                     t.find("Connect Keyboard") != std::string::npos;
                            }))
        << texts.size() << " texts";
    EXPECT_TRUE(find("Skip tutorial", "push button"));
  }

  // No restart alert comes: the step fails, and Retry goes back to choosing.
  ASSERT_TRUE(awaitLine("failure", std::chrono::seconds(30)));
  runCommand({"import", "-window", "root", (shots / "bluetooth-instructions-restart-failed.png").string()});
  {
    // The failure and its buttons below the bullets leave every line whole:
    // the panel grows past its usual 500 rather than squeeze them.
    const std::string guide = visibleWindow("^Velmora Onboarding$");
    ASSERT_FALSE(guide.empty());
    ASSERT_TRUE(heldStill(guide));
    EXPECT_GT(clientGeometry(guide).height(), 500);
    const auto retry = find("Retry step", "push button"), skip = find("Skip tutorial", "push button");
    ASSERT_TRUE(retry && skip);
    EXPECT_GE((*skip)["y"].get<int>(), (*retry)["y"].get<int>() + (*retry)["height"].get<int>());
  }
  ASSERT_TRUE(click("Retry step", "push button"));
  ASSERT_TRUE(awaitLine("step chooseIPhone"));
  EXPECT_TRUE(waitUntil([&] { return visibleWindow("^Velmora Onboarding$").empty(); }, std::chrono::seconds(10)));
}

}  // namespace velmora::test
