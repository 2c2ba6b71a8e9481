// Velmora's words and titles as a new user meets them on a Linux desktop
// (Xvfb, openbox, a tray): the texts of each page are read over AT-SPI, as
// a screen reader reads them (a python3 peer), and none names the Mac or
// macOS; each window's title, as the X server holds it, is its own and
// carries the application's name once; the welcome card is photographed
// into build/screenshots/ for review.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "Views/ViewHostDesktop.h"
#include "support/TestPaths.h"
#include "support/TestServices.h"
#include "support/TestSupport.h"
#include "support/VelmoraDesktopSession.h"

using namespace velmora::test;
using json = nlohmann::json;

namespace {

const std::filesystem::path shots = std::filesystem::path(velmora::test::binaryDir()) / "screenshots";

// The texts that name the Mac or macOS; a real Apple tool's name would not match.
std::vector<std::string> namingTheMac(const std::vector<std::string>& texts) {
  static const std::regex mac(R"(\bMac\b|\bmacOS\b)");
  std::vector<std::string> found;
  for (const auto& text : texts)
    if (std::regex_search(text, mac)) found.push_back(text);
  return found;
}

bool holds(const std::vector<std::string>& texts, const std::string& part) {
  for (const auto& text : texts)
    if (text.find(part) != std::string::npos) return true;
  return false;
}

// The names of the mapped windows whose title ends in the application's name
// after another title: the toolkit's addition.
std::vector<std::string> doubledTitles() {
  std::vector<std::string> doubled;
  std::istringstream ids(searchVisibleWindows({"--name", "."}).out);
  for (std::string id; std::getline(ids, id);) {
    if (id.empty()) continue;
    std::string name = runCommand({"xdotool", "getwindowname", id}).out;
    if (!name.empty() && name.back() == '\n') name.pop_back();
    if (name.ends_with(" \u2014 Velmora") || name.ends_with(" - Velmora")) doubled.push_back(name);
  }
  return doubled;
}

// Reads a page's texts until `anchor` is among them (the page is up), then
// checks that none names the Mac.
#define EXPECT_PAGE_NAMES_NO_MAC(application, page, anchor)                                                      \
  do {                                                                                                           \
    const std::string anchorText = (anchor);                                                                     \
    std::vector<std::string> texts;                                                                              \
    EXPECT_TRUE(                                                                                                 \
        waitUntil([&] { return holds(texts = atspiTexts(application), anchorText); }, std::chrono::seconds(60))) \
        << (page) << ": no \"" << anchorText << "\"";                                                            \
    EXPECT_EQ(namingTheMac(texts), std::vector<std::string>{}) << (page);                                        \
  } while (0)

class VelmoraWordsDesktop : public ::testing::Test {
 protected:
  VelmoraDesktopSession session_{"1800x1400x24"};

  void SetUp() override {
    ASSERT_TRUE(session_.ready()) << session_.failure();
    std::filesystem::create_directories(shots);
  }
  std::string awaitWindow(const std::string& name, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::string id;
    waitUntil([&] { return !(id = firstVisibleWindow(name)).empty(); }, limit);
    return id;
  }
  void shoot(const std::string& name) {
    runCommand({"import", "-window", "root", (shots / (name + ".png")).string()}, {}, std::chrono::seconds(30));
  }
};

}  // namespace

TEST_F(VelmoraWordsDesktop, ANewUsersPagesNameNeitherTheMacNorMacOSAndTheirTitlesAreTheirOwn) {
  ASSERT_TRUE(session_.launch(velmora::test::binaryPath("/src/velmora")));
  session_.resize(1200, 1300);
  EXPECT_PAGE_NAMES_NO_MAC("Velmora", "home page", "Linux desktop");

  // Diagnostics: the delegate closes restored diagnostics windows in its
  // first second, so the shortcut is pressed until the window stays.
  std::string diagnostics;
  EXPECT_TRUE(waitUntil(
      [&] {
        session_.key("ctrl+alt+d");
        return !(diagnostics = awaitWindow("^Velmora Diagnostics$")).empty();
      },
      std::chrono::seconds(120)));
  ASSERT_FALSE(diagnostics.empty());
  EXPECT_PAGE_NAMES_NO_MAC("Velmora", "diagnostics", "Build Cache Path");
  // Out of the main window's way.
  runCommand({"xdotool", "windowmove", diagnostics, "1240", "0"});

  ASSERT_TRUE(session_.click("Settings", "push button")) << session_.lastMiss();
  for (const char* panel :
       {"General", "Connection", "Keyboard & Mouse", "Video Mirroring", "Toolbar", "Updates & About", "Experiments"}) {
    SCOPED_TRACE(panel);
    ASSERT_TRUE(session_.click(panel, "push button")) << session_.lastMiss();
    EXPECT_PAGE_NAMES_NO_MAC("Velmora", panel,
                             std::string(panel) == "Keyboard & Mouse" ? "Hide Desktop Cursor Over Video" : panel);
  }
  ASSERT_TRUE(session_.click("Home", "push button")) << session_.lastMiss();

  // Easy mode for a new user: the waiting screen under the pairing tutorial's welcome card.
  ASSERT_TRUE(session_.click("Start AirPlay mirroring", "push button")) << session_.lastMiss();
  ASSERT_TRUE(session_.find("Let's do it", "push button", 60)) << session_.lastMiss();
  EXPECT_PAGE_NAMES_NO_MAC("Velmora", "Easy waiting screen and welcome card",
                           "You will only need to click what is highlighted.");
  shoot("words-easy-tutorial-welcome");

  ASSERT_TRUE(session_.click("Let's do it", "push button"));
  ASSERT_TRUE(waitUntil([&] { return !session_.find("Let's do it", "push button", 1); }, std::chrono::seconds(30)));
  // The picture step comes first; with no phone here, on to the keyboard.
  ASSERT_TRUE(session_.find("Continue to keyboard setup", "push button", 30)) << session_.lastMiss();
  EXPECT_PAGE_NAMES_NO_MAC("Velmora", "the picture step", "See your iPhone's screen");
  ASSERT_TRUE(session_.click("Continue to keyboard setup", "push button")) << session_.lastMiss();
  ASSERT_TRUE(waitUntil([&] { return !session_.find("Continue to keyboard setup", "push button", 1); },
                        std::chrono::seconds(30)));
  // A click lost while the spotlight settles is clicked again, as a person would.
  EXPECT_TRUE(waitUntil(
      [&] {
        return session_.click("id:easy-bluetooth-button", "push button") &&
               !awaitWindow("^Connect Bluetooth Input$", std::chrono::seconds(15)).empty();
      },
      std::chrono::seconds(120)))
      << session_.lastMiss();
  EXPECT_PAGE_NAMES_NO_MAC("Velmora", "Bluetooth panel with the tutorial", "as a Bluetooth keyboard and mouse");

  // Escape ends the tutorial; the mouse setup panel opens from the waiting screen.
  ASSERT_TRUE(session_.key("Escape"));
  ASSERT_TRUE(
      waitUntil([&] { return session_.stored("interactiveTutorialPhase") == "null"; }, std::chrono::seconds(20)));
  ASSERT_TRUE(session_.click("id:setup-mouse-button", "push button")) << session_.lastMiss();
  EXPECT_FALSE(awaitWindow("^Velmora Mouse Setup$").empty());
  EXPECT_PAGE_NAMES_NO_MAC("Velmora", "mouse setup panel", "AssistiveTouch");

  EXPECT_FALSE(firstVisibleWindow("^Velmora$").empty());
  EXPECT_EQ(doubledTitles(), std::vector<std::string>{});
}

TEST_F(VelmoraWordsDesktop, TheUSBWaitingScreenAndItsToolbarsCarryTheirOwnTitles) {
  ASSERT_TRUE(session_.storeReturningUser("dark"));
  ASSERT_TRUE(session_.launch(velmora::test::binaryPath("/src/velmora")));
  ASSERT_TRUE(session_.click("Start USB setup", "push button")) << session_.lastMiss();
  EXPECT_FALSE(awaitWindow("^Velmora Easy Toolbar$").empty());
  EXPECT_FALSE(awaitWindow("^Velmora Automation Toolbar$").empty());
  EXPECT_PAGE_NAMES_NO_MAC("Velmora", "Easy waiting screen for the cable", "Cable");
  EXPECT_EQ(doubledTitles(), std::vector<std::string>{});
}

namespace {

class VelmoraWordsViewHost : public ViewHostDesktop {
 protected:
  bool clickIfShown(const std::string& name) { return find(name, "push button", 3) && click(name, "push button"); }
};

}  // namespace

TEST_F(VelmoraWordsViewHost, TheSetupGuideNamesNeitherTheMacNorMacOS) {
  start({"setup-guide", resources_.path().string()});
  // The panel is shown before the window manager has mapped it.
  std::string guide;
  ASSERT_TRUE(
      waitUntil([&] { return !(guide = firstVisibleWindow("^Velmora Setup$")).empty(); }, std::chrono::seconds(30)));
  const char* anchors[] = {"Welcome to Velmora", "Bluetooth connection guide", "iPhone setup guide", "Ready to Go"};
  for (const char* anchor : anchors) {
    SCOPED_TRACE(anchor);
    EXPECT_PAGE_NAMES_NO_MAC("velmora-view-host", "setup guide", anchor);
    runCommand({"xdotool", "windowactivate", "--sync", guide});
    runCommand({"xdotool", "key", "Return"});
  }
  EXPECT_EQ(doubledTitles(), std::vector<std::string>{});
}

TEST_F(VelmoraWordsViewHost, ThePairingInstructionsBesideTheSelectorNameNeitherTheMacNorMacOS) {
  start({"bluetooth-panel-tutorial", resources_.path().string()});
  ASSERT_TRUE(click("Prepare Bluetooth", "push button"));
  ASSERT_TRUE(click("Choose iPhone\u2026", "push button"));
  ASSERT_TRUE(waitUntil([] { return !firstVisibleWindow("^Velmora Onboarding$").empty(); }, std::chrono::seconds(30)));
  EXPECT_PAGE_NAMES_NO_MAC("velmora-view-host", "first instruction page", "Take these one at a time.");
  // Page by page to the last, which asks for Select.
  for (int page = 0; page < 12 && (clickIfShown("Continue") || clickIfShown("I understand")); ++page) {
    SCOPED_TRACE(page);
    EXPECT_PAGE_NAMES_NO_MAC("velmora-view-host", "instruction page", "Back");
  }
  EXPECT_PAGE_NAMES_NO_MAC("velmora-view-host", "last instruction page", "Now press Select in the Bluetooth selector.");
  EXPECT_EQ(doubledTitles(), std::vector<std::string>{});
}
