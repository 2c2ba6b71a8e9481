// A first run on a desktop that has not started its services yet: no system
// bus (so neither Avahi nor bluetoothd) and no sound server. Each place that
// needs one says, in words read over AT-SPI, that it is not running and how
// to start it, and no internal error text or service type reaches the user.
#include <gtest/gtest.h>

#include <cctype>

#include <nlohmann/json.hpp>

#include "support/TestPaths.h"
#include "support/TestServices.h"
#include "support/TestSupport.h"
#include "support/VelmoraDesktopSession.h"

using namespace velmora::test;
using json = nlohmann::json;

namespace {

const std::string avahiText =
    "Avahi is not running, so the iPhone cannot find Velmora. Start it with: sudo systemctl start avahi-daemon";
const std::string bluetoothText =
    "Bluetooth (bluetoothd) is not running, so Velmora cannot type or click on the iPhone. Start it with: sudo "
    "systemctl start bluetooth";
const std::string soundText =
    "The sound server is not running, so the iPhone's sound cannot play. Start it with: systemctl --user start "
    "pipewire-pulse (or pulseaudio)";

bool holds(const std::vector<std::string>& texts, const std::string& part) {
  for (const auto& text : texts)
    if (text.find(part) != std::string::npos) return true;
  return false;
}

// What only a developer should read: Avahi's error dictionary, its codes, the DNS-SD types.
std::vector<std::string> internals(const std::vector<std::string>& texts) {
  std::vector<std::string> found;
  for (const auto& text : texts)
    for (const char* part : {"AvahiError", "_raop._tcp", "_airplay._tcp", "org.bluez.Error"})
      if (text.find(part) != std::string::npos) found.push_back(text);
  return found;
}

class MissingServicesDesktop : public ::testing::Test {
 protected:
  VelmoraDesktopSession session_{"1366x768x24"};
  TempDir nothing_{"velmora-no-services"};

  void SetUp() override { ASSERT_TRUE(session_.ready()) << session_.failure(); }
  std::map<std::string, std::string> withoutServices() const {
    return {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (nothing_ / "system_bus_socket").string()},
            {"PULSE_SERVER", "unix:" + (nothing_ / "pulse").string()}};
  }
  // Reads the texts until each of `wanted` is among them.
  std::vector<std::string> readUntil(const std::vector<std::string>& wanted) {
    std::vector<std::string> texts;
    waitUntil(
        [&] {
          texts = atspiTexts("Velmora");
          for (const auto& part : wanted)
            if (!holds(texts, part)) return false;
          return true;
        },
        std::chrono::seconds(90));
    return texts;
  }
};

}  // namespace

TEST_F(MissingServicesDesktop, EachPlaceSaysWhatIsNotRunningAndHowToStartIt) {
  ASSERT_TRUE(session_.storeReturningUser("dark"));
  ASSERT_TRUE(session_.launch({binaryPath("/src/velmora")}, withoutServices()));

  // The home page is not "ready" while what it needs is missing.
  auto home = readUntil({avahiText, bluetoothText, soundText});
  for (const auto& text : {avahiText, bluetoothText, soundText}) EXPECT_TRUE(holds(home, text)) << text;
  EXPECT_FALSE(holds(home, "Ready to control your iPhone"));
  EXPECT_EQ(internals(home), std::vector<std::string>{});

  // The Easy screen's AirPlay card.
  ASSERT_TRUE(session_.click("Start AirPlay mirroring", "push button")) << session_.lastMiss();
  auto easy = readUntil({avahiText});
  EXPECT_TRUE(holds(easy, avahiText));
  EXPECT_EQ(internals(easy), std::vector<std::string>{});

  // The Bluetooth panel: Prepare ends in the sentence, not a wait.
  ASSERT_TRUE(session_.click("id:easy-bluetooth-button", "push button")) << session_.lastMiss();
  ASSERT_TRUE(session_.find("Prepare Bluetooth", "push button", 60)) << session_.lastMiss();
  ASSERT_TRUE(session_.click("Prepare Bluetooth", "push button")) << session_.lastMiss();
  auto panel = readUntil({bluetoothText, "Bluetooth is not running"});
  EXPECT_TRUE(holds(panel, bluetoothText));
  EXPECT_TRUE(holds(panel, "No saved iPhone yet"));
  EXPECT_EQ(internals(panel), std::vector<std::string>{});
}

// The Easy screen's AirPlay card without Avahi, at 1366x768: the sentence and
// its command are on the screen, as tesseract reads the card, not only in
// what a screen reader is told; the failed source is not marked "Displayed".
TEST_F(MissingServicesDesktop, TheAirPlayCardShowsTheWholeFixAndNoDisplayedTag) {
  ASSERT_TRUE(programAvailable("tesseract"));
  ASSERT_TRUE(session_.storeReturningUser("dark"));
  ASSERT_TRUE(session_.launch({binaryPath("/src/velmora")}, withoutServices()));
  ASSERT_TRUE(session_.click("Start AirPlay mirroring", "push button")) << session_.lastMiss();
  auto easy = readUntil({avahiText});
  ASSERT_TRUE(holds(easy, avahiText));
  EXPECT_FALSE(std::find(easy.begin(), easy.end(), "Displayed") != easy.end());
  ASSERT_TRUE(session_.settled());
  auto card = session_.find("id:easy-video-source-airPlay", "push button", 30);
  ASSERT_TRUE(card) << session_.lastMiss();
  TempDir shots("velmora-airplay-card");
  const auto shot = shots / "card.png";
  const auto big = shots / "card-large.png";
  std::string read;
  const bool whole = waitUntil(
      [&] {
        const std::string crop =
            std::to_string((*card)["width"].get<int>()) + "x" + std::to_string((*card)["height"].get<int>()) + "+" +
            std::to_string((*card)["x"].get<int>()) + "+" + std::to_string((*card)["y"].get<int>());
        if (runCommand({"import", "-window", "root", "-crop", crop, shot.string()}, {}, std::chrono::seconds(30))
                .exitCode != 0)
          return false;
        runCommand({"convert", shot.string(), "+repage", "-colorspace", "Gray", "-negate", "-filter", "Lanczos",
                    "-resize", "500%", "-sharpen", "0x1", big.string()});
        read = runCommand({"tesseract", big.string(), "-", "--psm", "6"}, {}, std::chrono::seconds(60)).out;
        // One line of words: the card wraps the sentence where its width says.
        std::string flat;
        for (char c : read)
          if (!std::isspace(static_cast<unsigned char>(c)) || (!flat.empty() && flat.back() != ' '))
            flat += std::isspace(static_cast<unsigned char>(c)) ? ' ' : c;
        // "systemctl" may come back with its l as an i.
        return flat.find("cannot find Velmora. Start it with: sudo systemct") != std::string::npos &&
               flat.find(" start avahi-daemon") != std::string::npos;
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(whole) << "tesseract read: " << read;
  std::error_code ignored;
  const auto kept = std::filesystem::path(binaryDir()) / "screenshots";
  std::filesystem::create_directories(kept, ignored);
  std::filesystem::copy_file(shot, kept / "easy-airplay-card-no-avahi.png",
                             std::filesystem::copy_options::overwrite_existing, ignored);
}
