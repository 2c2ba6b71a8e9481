// The shipped HID service record, decoded by tshark from captures that a
// python3 peer builds out of it (SDP as the phone reads it, and the report
// descriptor with one report of each kind as a USB HID device would send).
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "Bluetooth/KeyPadController.h"
#include "Platform/Bluetooth/LoopbackBluetoothBackend.h"
#include "support/TestSupport.h"

using namespace velmora;
using velmora::test::TempDir;

namespace {

std::string decode(const char* kind, const TempDir& dir) {
  KeyPadController controller;
  EXPECT_TRUE(controller.sdpRecord());
  velmora::test::writeFile(dir / "record.xml", controller.sdpRecord().value_or(""));
  auto r =
      velmora::test::runCommand({velmora::test::python(), velmora::test::sourcePath("tests/peers/hid_record_peer.py"),
                                 kind, (dir / "record.xml").string(), (dir / "capture.pcap").string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.find("Malformed"), std::string::npos) << r.out;
  return r.out;
}

void expectAll(const std::string& decoded, std::initializer_list<const char*> lines) {
  for (const char* line : lines) EXPECT_NE(decoded.find(line), std::string::npos) << "missing: " << line;
}

}  // namespace

TEST(HIDServiceRecordPeers, SdpResponseShowsAHidServiceOnPsm17And19) {
  if (!velmora::test::programAvailable("tshark")) VELMORA_SKIP_UNLESS_CI() << "no tshark";
  TempDir dir("velmora-sdp");
  expectAll(
      decode("sdp", dir),
      {"Service Class ID List (0x1), value = Human Interface Device Service",
       "Protocol Descriptor List (0x4), value = L2CAP:17 -> HIDP",
       "Additional Protocol Descriptor Lists (0xd), value = [L2CAP:19 -> HIDP]", "L2CAP PSM: HID-Control (17)",
       "L2CAP PSM: HID-Interrupt (19)", "Device Subclass (0x202), value = Combo keyboard/pointing device",
       "(HID) Descriptor List (0x206), value = Report", "Descriptor Type: Report (0x22)", "Descriptor: 05010906a101"});
}

TEST(HIDServiceRecordPeers, ReportDescriptorDecodesEachReportVelmoraSends) {
  if (!velmora::test::programAvailable("tshark")) VELMORA_SKIP_UNLESS_CI() << "no tshark";
  TempDir dir("velmora-usbhid");
  const std::string decoded = decode("usbhid", dir);
  // Keyboard (1): modifiers, a reserved byte, six keys, a constant byte.
  expectAll(decoded, {"HID Data: 01020004050000000000", "Key: LeftShift (0xe1): DOWN", "Key: LeftControl (0xe0): UP",
                      "Key: LeftGUI (0xe3): UP", "Usage: Keyboard a and A (0x0007, 0x0004)",
                      "Usage: Keyboard b and B (0x0007, 0x0005)"});
  EXPECT_NE(decoded.find("Padding: 00", decoded.find("Keyboard b and B")), std::string::npos);
  // Consumer (2): bit 2 Home, bit 10 Volume Increment, and bits 8 and 9.
  const auto home = decoded.find("HID Data: 020400");
  ASSERT_NE(home, std::string::npos);
  EXPECT_NE(decoded.find(".... .1.. = Usage: AC Home: 1", home), std::string::npos);
  const auto volume = decoded.find("HID Data: 020004");
  ASSERT_NE(volume, std::string::npos);
  expectAll(decoded.substr(volume), {".... ...0 = Usage: Mute: 0", ".... ..0. = Usage: Volume Decrement: 0",
                                     ".... .1.. = Usage: Volume Increment: 1"});
  // Relative mouse (0x0A): buttons, signed X, Y, third axis and wheel.
  expectAll(decoded, {"HID Data: 0a0105fb00ff", "Button: 1 (primary/trigger): DOWN", "0000 0101 = X Axis: 5",
                      "1111 1011 = Y Axis: -5", "0000 0000 = Z Axis: 0", "1111 1111 = Usage: Wheel: -1"});
  // Absolute pointer (0x0B): two buttons, padding, 16-bit X and Y up to 32767.
  expectAll(decoded, {"HID Data: 0b01ff3fff7f", "X Axis: 16383", "Y Axis: 32767"});
  EXPECT_NE(decoded.find("Logical maximum: 32767"), std::string::npos);
}

TEST(KeyPadController, WithoutARecordNothingIsPublished) {
  TempDir dir("velmora-keypad");
  velmora::test::writeFile(dir / "not-a-record.xml", "<plist><dict/></plist>");
  LoopbackBluetoothBackend backend(dir.path(), "AA:BB:CC:DD:EE:FF");
  for (const auto& resource : {QString::fromStdString((dir / "missing.xml").string()),
                               QString::fromStdString((dir / "not-a-record.xml").string())}) {
    KeyPadController controller(resource);
    EXPECT_FALSE(controller.sdpRecord());
    std::optional<bool> result;
    controller.publishSDPWithoutHostLookup(backend, [&](bool ok) { result = ok; });
    EXPECT_EQ(result, false);  // at once
  }
  QCoreApplication::processEvents();
  EXPECT_FALSE(backend.publishedRecord());
}

TEST(KeyPadController, FailedPublicationIsTriedAgainAndSuccessIsKept) {
  TempDir dir("velmora-keypad");
  // The loopback stack keeps the record in its folder; without the folder it fails.
  LoopbackBluetoothBackend backend(dir / "later", "AA:BB:CC:DD:EE:FF");
  KeyPadController controller;
  EXPECT_GT(controller.attributeCount(), 10u);
  std::vector<bool> results;
  auto publish = [&] {
    controller.publishSDPWithoutHostLookup(backend, [&](bool ok) { results.push_back(ok); });
    velmora::test::waitUntil([&] { return false; }, std::chrono::milliseconds(1));
  };
  publish();
  ASSERT_TRUE(velmora::test::waitUntil([&] { return results.size() == 1; }));
  EXPECT_FALSE(results[0]);
  EXPECT_FALSE(controller.isPublished());
  std::filesystem::create_directories(dir / "later");
  publish();
  ASSERT_TRUE(velmora::test::waitUntil([&] { return results.size() == 2; }));
  EXPECT_TRUE(results[1]);
  EXPECT_EQ(backend.publishedRecord(), controller.sdpRecord());
  std::filesystem::remove_all(dir / "later");
  publish();  // a second publication would fail now
  EXPECT_EQ(results, (std::vector<bool>{false, true, true}));
}
