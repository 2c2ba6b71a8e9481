// The real velmora's Bluetooth card once a picture arrives: the python phone
// mirrors (found through the test namespace's avahi-daemon, its PIN read over
// AT-SPI). On the in-process Bluetooth stack the live video's auto-connect
// finds Bluetooth ready and no saved phone, and asks for the setup guide;
// pressing the card opens "Velmora Setup". On python3-dbusmock's bluez5
// template, with no kernel Bluetooth to listen on, the card says so instead.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Views/Easy/EasyDesktopFrames.h"
#include "Views/Easy/XWindowGeometry.h"
#include "support/AvahiService.h"
#include "support/MirrorPhone.h"
#include "support/TestPaths.h"
#include "support/TestServices.h"
#include "support/TestSupport.h"
#include "support/VelmoraDesktopSession.h"
#include "support/VideoStreams.h"

namespace velmora::test {
namespace {

class EasySetupGuideEndToEnd : public ::testing::Test {
 protected:
  AvahiService avahi_;
  std::unique_ptr<ServiceProcess> bluez_;
  VelmoraDesktopSession session_;
  TempDir work_{"velmora-setup-guide"};
  std::filesystem::path log_ = session_.home() / "velmora.log";

  void SetUp() override {
    ASSERT_TRUE(avahi_.ready()) << avahi_.failure();
    ASSERT_TRUE(session_.ready()) << session_.failure();
    for (const char* tool : {"xdotool", "ffmpeg", "gdbus"}) ASSERT_TRUE(programAvailable(tool)) << tool;
  }

  void startBlueZMock() {
    ServiceProcess::Options options;
    options.environment["DBUS_SYSTEM_BUS_ADDRESS"] = AvahiService::busAddress();
    options.captureStdout = false;
    bluez_ = std::make_unique<ServiceProcess>(
        std::vector<std::string>{python(), "-m", "dbusmock", "--system", "--template", "bluez5", "--logfile",
                                 (work_ / "bluez.log").string()},
        options);
    ASSERT_TRUE(waitUntil(
        [&] {
          return bluez("/org/bluez", "org.bluez.Mock.AddAdapter", {"hci0", "Velmora"});
        },
        std::chrono::seconds(30)))
        << "python3-dbusmock's bluez5 template did not start";
  }

  void TearDown() override {
    if (!HasFailure()) return;
    std::error_code ignored;
    std::filesystem::copy_file(log_, std::filesystem::path(binaryDir()) / "screenshots" / "easy-setup-guide.log",
                               std::filesystem::copy_options::overwrite_existing, ignored);
  }

  static bool bluez(const std::string& path, const std::string& method, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"gdbus",    "call",      "--address",     AvahiService::busAddress(),
                                  "--dest",   "org.bluez", "--object-path", path,
                                  "--method", method};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand(argv, {}, std::chrono::seconds(20)).exitCode == 0;
  }

  // Starts mirroring once the Easy window waits for it; the phone holds on
  // until the "leave" file appears.
  std::unique_ptr<ServiceProcess> mirrorAPicture() {
    EXPECT_TRUE(session_.click("Start AirPlay mirroring", "push button")) << session_.lastMiss();
    EXPECT_TRUE(session_.find("id:easy-video-source-airPlay", "push button", 30)) << session_.lastMiss();
    VideoStreamOptions options;
    options.width = 720;
    options.height = 1280;
    options.frames = 20;
    options.keyframeInterval = 10;
    auto phone = startMirrorPhone(avahi_, {.work = work_.path(),
                                           .pinCommand = accessiblePinCommand(),
                                           .stream = makeMirrorStreamFile(work_.path(), options, "phone"),
                                           .width = 720,
                                           .height = 1280,
                                           .holdUntil = "leave"});
    EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(work_ / "sent"); }, std::chrono::seconds(120)));
    return phone;
  }

  std::size_t logged(const std::string& text) const { return xwindow::logCount(log_, text); }
  std::size_t setupWindows() const {
    const auto found = searchVisibleWindows({"--name", "^Velmora Setup$"}).out;
    return std::size_t(std::count(found.begin(), found.end(), '\n'));
  }
};

TEST_F(EasySetupGuideEndToEnd, TheCardOfALivePictureWithoutAPairedPhoneOpensTheSetupGuide) {
  ASSERT_TRUE(session_.storeReturningUser("dark"));
  TempDir loopback{"velmora-setup-guide-bt"};
  ASSERT_TRUE(session_.launch({"/bin/sh", "-c", "exec \"$0\" \"$1\" \"$2\" 2>\"$3\"", binaryPath("/src/velmora"),
                               "--bluetooth-loopback", loopback.path().string(), log_.string()},
                              {{"DBUS_SYSTEM_BUS_ADDRESS", AvahiService::busAddress()}}));
  auto phone = mirrorAPicture();
  ASSERT_TRUE(phone);
  EXPECT_EQ(setupWindows(), 0u);
  // The card asks for the setup guide once Bluetooth is prepared; it stays
  // until something replaces it.
  ASSERT_TRUE(session_.find("Complete setup tutorial", "push button", 90)) << session_.lastMiss();
  ASSERT_TRUE(session_.clickInWindow("Complete setup tutorial", "push button")) << session_.lastMiss();
  ASSERT_TRUE(waitUntil([&] { return setupWindows() == 1; }, std::chrono::seconds(30)))
      << setupWindows() << " setup windows";
  // It is the guide itself, at its start.
  EXPECT_TRUE(session_.find("Not Now", "push button", 20)) << session_.lastMiss();
  EXPECT_GT(logged("[SetupTutorialWindow] floating panel shown"), 0u);

  writeFile(work_ / "leave", "");
  EXPECT_EQ(phone->waitForExit(std::chrono::seconds(60)), 0);
}

// BlueZ answers but nothing can listen for the phone's channels: the card
// names that rather than leading to a pairing that can never finish.
TEST_F(EasySetupGuideEndToEnd, WithoutKernelBluetoothTheCardSaysThePhoneCannotConnect) {
  ASSERT_NO_FATAL_FAILURE(startBlueZMock());
  ASSERT_TRUE(bluez("/org/bluez/hci0", "org.freedesktop.DBus.Properties.Set",
                    {"org.bluez.Adapter1", "Class", "<uint32 9536>"}));
  ASSERT_TRUE(session_.storeReturningUser("dark"));
  ASSERT_TRUE(session_.launch({"/bin/sh", "-c", "exec \"$0\" 2>\"$1\"", binaryPath("/src/velmora"), log_.string()},
                              {{"DBUS_SYSTEM_BUS_ADDRESS", AvahiService::busAddress()}}));
  auto phone = mirrorAPicture();
  ASSERT_TRUE(phone);
  ASSERT_TRUE(session_.find("Bluetooth cannot accept the iPhone", "label", 90)) << session_.lastMiss();
  EXPECT_GT(logged("[BTPrepare] READY withheld because the incoming HID listeners are not registered"), 0u);
  EXPECT_EQ(logged("*** READY"), 0u);
  EXPECT_FALSE(session_.find("Complete setup tutorial", "push button", 1));
  writeFile(work_ / "leave", "");
  EXPECT_EQ(phone->waitForExit(std::chrono::seconds(60)), 0);
}

}  // namespace
}  // namespace velmora::test
