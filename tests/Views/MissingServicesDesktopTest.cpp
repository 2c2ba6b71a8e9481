// A first run on a desktop that has not started its services yet: no system
// bus (so neither Avahi nor bluetoothd) and no sound server. Each place that
// needs one says, in words read over AT-SPI, that it is not running and how
// to start it, and no internal error text or service type reaches the user.
#include <gtest/gtest.h>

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
