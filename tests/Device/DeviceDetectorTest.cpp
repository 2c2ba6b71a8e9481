#include <gtest/gtest.h>

#include "Device/DeviceDetector.h"
#include "Device/UsbmuxdStandIn.h"
#include "Utilities/ProcessRunner.h"
#include "support/TestServices.h"
#include "support/TestSupport.h"

namespace velmora {
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to live in the namespace of
// DetectedDevice to give readable failures.
void PrintTo(const DetectedDevice& device, std::ostream* out) { *out << device.name << " (" << device.udid << ")"; }
}  // namespace velmora

using namespace velmora;
using test::ScopedEnvironment;

namespace {

using Devices = std::vector<DetectedDevice>;

const std::string kPhone = "00008110-000A1B2C3D4E5F60";

// A tools folder for the runner's allow-list, restored afterwards.
struct ToolsFolder {
  test::TempDir dir{"velmora-fake-tools"};
  ToolsFolder() { ProcessRunner::setToolsFolder(dir.path().string()); }
  // The body of a destructor runs before members are destroyed, so the runner is pointed back to
  // /usr/bin before the temporary folder is deleted.
  ~ToolsFolder() { ProcessRunner::setToolsFolder("/usr/bin"); }
};

}  // namespace

TEST(DeviceDetector, DeviceLinesFollowTheNameAndIdentifierRules) {
  // Each line is parsed alone and without a section header, so text before the first header counts
  // as devices. The name ends at the first parenthesis, which is why "Lab (Work) iPhone" becomes
  // "Lab", while the identifier comes from the last pair. An identifier needs at least 20
  // characters, starts with "0000" and has only hexadecimal digits and dashes.
  const std::vector<std::pair<std::string, Devices>> cases{
      {"Office iPhone (17.5) (00008110-000A1B2C3D4E5F60)", {{"Office iPhone", kPhone}}},
      {"Studio MacBook Pro (14.4) (00006000-000A1B2C3D4E5F61)", {}},  // a Mac
      {"Lab (Work) iPhone (00008110-000A1B2C3D4E5F60)", {{"Lab", kPhone}}},
      {"Office iPhone (17.5)", {}},                                      // too short
      {"(00008110-000A1B2C3D4E5F60)", {}},                               // no name
      {"Macro Lab iPhone (00008110-000A1B2C3D4E5F60)", {}},              // "mac" anywhere
      {"Kitchen WATCH (00008110-000A1B2C3D4E5F60)", {}},
      {"Old iPhone (0123456789abcdef0123456789abcdef01234567)", {}},     // not "0000"
      {"New iPhone (0000456789abcdef0123456789abcdef01234567)",
       {{"New iPhone", "0000456789abcdef0123456789abcdef01234567"}}},
      {"Odd iPhone (00008110-000A1B2C3D4E5F6G)", {}},                    // "G"
      {"Short iPhone (0000811000A1B2C3D4E)", {}},                        // 19 characters
      {"Edge iPhone (0000811000A1B2C3D4E5)", {{"Edge iPhone", "0000811000A1B2C3D4E5"}}},
      {"Turned iPhone )00008110-000A1B2C3D4E5F60(", {}},
      {"\t CRLF iPhone (17.0) (00008110-000A1B2C3D4E5F60)\r", {{"CRLF iPhone", kPhone}}},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(DeviceDetector::parseDevices(line), expected) << line;
}

TEST(DeviceDetector, SectionsDecideWhichLinesAreRead) {
  // Offline devices are read as well, but the Simulators header ends the reading for good: the
  // second Devices header does not resume it, so "Late iPhone" is missing. The Mac stands in a
  // section that is read and is dropped for its name.
  const std::string listing = "== Devices ==\n"
                              "Studio Mac (00006000-000A1B2C3D4E5F61)\n"
                              "Office iPhone (17.5) (00008110-000A1B2C3D4E5F60)\n"
                              "\n"
                              "== Devices Offline ==\n"
                              "Drawer iPhone (16.7) (00008030-000A1B2C3D4E5F62)\n"
                              "== Simulators ==\n"
                              "iPhone 15 Simulator (17.5) (00001111-000A1B2C3D4E5F63)\n"
                              "== Devices ==\n"
                              "Late iPhone (00008110-000A1B2C3D4E5F64)\n";
  EXPECT_EQ(DeviceDetector::parseDevices(listing),
            (Devices{{"Office iPhone", kPhone}, {"Drawer iPhone", "00008030-000A1B2C3D4E5F62"}}));
  EXPECT_EQ(DeviceDetector::parseDevices("== Simulators ==\n== Devices ==\nOffice iPhone (" + kPhone + ")\n"),
            Devices{});
}

TEST(DeviceDetector, FallsBackToTheDeveloperToolsListingWhenIdeviceIdCannotStart) {
  ToolsFolder tools;
  // The folder holds no idevice_id, which forces the fallback. The script logs its arguments
  // beside itself and exits with the number in xcrun.status, or 0 while that file does not exist.
  test::writeExecutable(tools.dir / "xcrun",
                        "#!/bin/sh\necho \"$*\" >> \"$0.calls\"\n"
                        "printf '== Devices ==\\nOffice iPhone (17.5) (00008110-000A1B2C3D4E5F60)\\n'\n"
                        "exit $(cat \"$0.status\" 2>/dev/null || echo 0)\n");
  EXPECT_EQ(DeviceDetector::detectDevices(), (Devices{{"Office iPhone", kPhone}}));
  EXPECT_EQ(test::readFile(tools.dir / "xcrun.calls"), "xctrace list devices\n");

  // The script still prints its listing with status 1, so the exit code must outweigh usable
  // output.
  test::writeFile(tools.dir / "xcrun.status", "1");
  auto failed = DeviceDetector::detectDevices();
  ASSERT_FALSE(failed);
  EXPECT_EQ(DeviceDetector::description(failed.error()), "Required Apple device-support components were not found.");
}

TEST(DeviceDetector, OnlyIdentifierShapedListingsReachTheNameLookUp) {
  ToolsFolder tools;
  // Lists a well-formed phone, an option-shaped line, a short one and one
  // that is not UTF-8; has no name for anything.
  test::writeExecutable(tools.dir / "idevice_id",
                        "#!/bin/sh\necho \"$*\" >> \"$0.calls\"\n"
                        "if [ \"$1\" = -l ]; then printf '%s\\n' 00008110-000A1B2C3D4E5F60 "
                        "-0000aaaaaaaaaaaaaaaaaaaaaaa 0000abc '' 0123456789abcdef0123456789abcdef01234567 "
                        "\"$(printf '0000\\377\\376')\"; exit 0; fi\n"
                        "echo 'ERROR: Could not connect to lockdownd' >&2; exit 1\n");
  // The name look-up fails for each identifier, so the phone is listed with its identifier as its
  // name. The log below shows that the option-shaped, short, empty and non-UTF-8 lines never
  // become an argument, while the 40-digit identifier is looked up and yet stays out of the
  // result.
  EXPECT_EQ(DeviceDetector::detectDevices(), (Devices{{kPhone, kPhone}}));
  EXPECT_EQ(test::readFile(tools.dir / "idevice_id.calls"),
            "-l\n00008110-000A1B2C3D4E5F60\n0123456789abcdef0123456789abcdef01234567\n");
}

TEST(DeviceDetectorWithUsbmuxd, ListsThePhoneByItsName) {
  // Stops here when the program is not installed; otherwise the detection would take the fallback
  // and fail for an unrelated reason.
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/idevice_id"));
  // The dash in the name is three UTF-8 bytes that must come through the child process unchanged.
  test::UsbmuxdStandIn usbmuxd({"--name", "Lab iPhone \xE2\x80\x94 2"});
  EXPECT_EQ(DeviceDetector::detectDevices(), (Devices{{"Lab iPhone \xE2\x80\x94 2", kPhone}}));
}

TEST(DeviceDetectorWithUsbmuxd, NoPhoneIsAnEmptyListAndNoDaemonAFailure) {
  {
    test::UsbmuxdStandIn usbmuxd({"--no-device"});
    EXPECT_EQ(DeviceDetector::detectDevices(), Devices{});
  }
  test::TempDir empty;
  // The socket path lies in a fresh folder and does not exist, so no daemon can answer. That has
  // to be an error, because an empty list means a daemon that reports no phone.
  ScopedEnvironment missing("USBMUXD_SOCKET_ADDRESS", "UNIX:" + (empty / "none").string());
  auto failed = DeviceDetector::detectDevices();
  ASSERT_FALSE(failed);
  EXPECT_EQ(std::get<DeviceDetectorError>(failed.error()), DeviceDetectorError::xctraceNotFound);
}
