/*
 * Checks how capture devices are scored, listed and chosen as the source of a phone's screen. A
 * descriptor turns a device and the media type it was listed under into a score, a reason and a
 * transport; discoverDevices merges and orders the descriptors, selectBestDevice picks one, and
 * the monitor publishes the outcome as its availability. Several tests plug devices into a fake
 * discovery, which reaches the monitors through the NotificationCenter both were given, so the two
 * must get the same one. Two tests use a real system discovery instead.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "Device/IOSScreenCaptureDeviceMonitor.h"
#include "Device/USBDeviceMonitor.h"
#include "Platform/Capture/GstCaptureDeviceDiscovery.h"
#include "Platform/Queues/MainQueue.h"
#include "Platform/Queues/ManualQueue.h"
#include "support/FakeCaptureDeviceDiscovery.h"
#include "support/TestSupport.h"

using namespace velmora;
using Monitor = IOSScreenCaptureDeviceMonitor;

namespace {

// An ordinary camera format; a device that offers nothing else scores 0 in these tests, even when
// it is named iPhone.
const CaptureFormat yuyv{CaptureMediaType::video, fourCharacterCode("YUYV")};

// The last argument is a GStreamer test source, so the device needs no hardware behind it. Tests
// share the returned pointer between listings, and one compares it directly.
std::shared_ptr<CaptureDevice> device(std::string name, std::string uniqueID, std::vector<CaptureFormat> formats,
                                      std::string model = "", std::string maker = "") {
  return std::make_shared<CaptureDevice>(CaptureDevice::Identity{name, uniqueID, model, maker}, std::move(formats),
                                         "videotestsrc is-live=true");
}

}  // namespace

TEST(IOSScreenCaptureDeviceDescriptor, ScoresByTheFirstRuleThatApplies) {
  const auto isr = embeddedDeviceScreenRecordingFormat;
  // The rows show the order of the rules. A wireless name rejects even a device with the
  // screen-recording format, and lacking that format rejects the rest. With it, a phone hint in
  // the name, model or maker gives 300, in any letter case and inside words such as "myipadpro";
  // without a hint, muxed gives 150 and video 75. The transport is inferred apart from the score:
  // an iPhone with only a camera format scores 0 but keeps the cable transport.
  struct Case {
    std::string name, model, maker;
    CaptureMediaType mediaType;
    std::vector<CaptureFormat> formats;
    std::int64_t score;
    std::string reasonStart, transport;
  // clang-format off
  } cases[] = {
      {"My AirPLAY screen", "", "", CaptureMediaType::muxed, {isr}, 0, "rejected: wireless", "wireless-screen-capture-rejected"},
      {"iPhone over Apple TV", "", "", CaptureMediaType::muxed, {isr}, 0, "rejected: wireless", "wireless-screen-capture-rejected"},
      {"Cam", "", "", CaptureMediaType::muxed, {yuyv}, 0, "rejected: muxed", "external-muxed-not-embedded-screen-recording"},
      {"iPhone", "", "", CaptureMediaType::video, {yuyv}, 0, "rejected: external video", "physical-ios-cable-screen-recording"},
      {"Capture", "", "Foo MOBILEDEVICE Inc", CaptureMediaType::muxed, {yuyv, isr}, 300, "preferred", "physical-ios-cable-screen-recording"},
      {"Capture", "myipadpro", "", CaptureMediaType::video, {isr}, 300, "preferred", "physical-ios-cable-screen-recording"},
      {"Recorder", "", "", CaptureMediaType::muxed, {isr}, 150, "fallback", "embedded-device-screen-recording"},
      {"Recorder", "", "", CaptureMediaType::video, {isr}, 75, "fallback", "embedded-device-screen-recording"},
      {"Empty", "", "", CaptureMediaType::video, {}, 0, "rejected: external video", "external-video-not-screen-recording"},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto d = Monitor::descriptor(device(c.name, "id", c.formats, c.model, c.maker), c.mediaType);
    EXPECT_EQ(d.selectionScore, c.score) << c.name;
    // rfind with position 0 tests only the start of the text, so this is a prefix check.
    EXPECT_EQ(d.selectionReason.rfind(c.reasonStart, 0), 0u) << c.name << ": " << d.selectionReason;
    EXPECT_EQ(d.transportInference(), c.transport) << c.name;
    EXPECT_EQ(d.formatsCount, std::int64_t(c.formats.size()));
  }
  auto d = Monitor::descriptor(device("iPhone", "u1", {yuyv, isr}), CaptureMediaType::muxed);
  // A signature joins the media type and format codes. Codes have four characters, so "isr " keeps
  // its trailing space, which also explains the double space before "score" in the summary below.
  EXPECT_EQ(d.formatSignatures, (std::vector<std::string>{"vide/YUYV", "muxx/isr "}));
  // The media type is part of the id, so one device listed as muxed and as video has two different
  // ids.
  EXPECT_EQ(d.id(), "u1|muxx");
  EXPECT_NE(d.logSummary().find(" transport=physical-ios-cable-screen-recording formats=2 formatSignatures="
                                "vide/YUYV,muxx/isr  score=300 reason=preferred"),
            std::string::npos);
}

TEST(IOSScreenCaptureDeviceDescriptor, FourCharacterCodes) {
  // GStreamer's codes are little-endian ('Y' in the lowest byte).
  std::uint32_t gstYUYV = 'Y' | ('U' << 8) | ('Y' << 16) | (std::uint32_t('V') << 24);
  // The conversion reverses the bytes: GStreamer's 0x56595559 becomes 0x59555956, whose highest
  // byte is the first letter.
  EXPECT_EQ(Monitor::fourCharacterCodeString(GstCaptureDeviceDiscovery::fromGStreamerFourcc(gstYUYV)), "YUYV");
  // Read from the highest byte down: 0x69 is i, 0x73 is s, 0x72 is r and 0x20 is the space.
  EXPECT_EQ(Monitor::fourCharacterCodeString(0x69737220), "isr ");
  // Cuts the path at the interface folder "1-2.3:1.0", leaving the device "1-2.3" and not the hub
  // "1-2" above it. A path without a USB part gives an empty string.
  EXPECT_EQ(GstCaptureDeviceDiscovery::usbParentOf(
                "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2.3/1-2.3:1.0/video4linux/video0"),
            "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2.3");
  EXPECT_EQ(GstCaptureDeviceDiscovery::usbParentOf("/sys/devices/virtual/video4linux/video0"), "");
}

TEST(IOSScreenCaptureDeviceMonitor, DeduplicatesAndOrders) {
  const auto isr = embeddedDeviceScreenRecordingFormat;
  NotificationCenter center;
  auto fake = std::make_shared<FakeCaptureDeviceDiscovery>(center);
  auto phone = device("iPhone", "phone-1", {isr});
  auto noId = device("Recorder", "", {isr});
  auto b = device("B recorder", "b", {isr});
  auto a = device("A recorder", "a", {isr});
  auto camera = device("Webcam", "cam", {yuyv});
  fake->setDevices(CaptureMediaType::muxed, {phone, noId});
  // Phone and Recorder are in both lists, and B comes before A, so merging and sorting must come
  // from discoverDevices. Seven entries go in and six come out, as only the phone is merged.
  fake->setDevices(CaptureMediaType::video, {camera, phone, noId, b, a});
  auto list = Monitor::discoverDevices(*fake, "test");
  std::vector<std::string> ids;
  for (const auto& d : list)
    ids.push_back(d.localizedName + "|" + toString(d.mediaType) + "|" + std::to_string(d.selectionScore));
  // The phone keeps its muxed descriptor; the device without an identifier
  // stays twice, muxed first; equal scores order by media type, then name.
  EXPECT_EQ(ids, (std::vector<std::string>{"iPhone|muxx|300", "Recorder|muxx|150", "A recorder|vide|75",
                                           "B recorder|vide|75", "Recorder|vide|75", "Webcam|vide|0"}));
  EXPECT_EQ(Monitor::selectBestDevice(list, "t")->localizedName, "iPhone");
}

TEST(IOSScreenCaptureDeviceMonitor, AvailabilityFollowsRefreshesAndHotPlug) {
  NotificationCenter center;
  auto fake = std::make_shared<FakeCaptureDeviceDiscovery>(center);
  Monitor monitor(fake, center);
  EXPECT_EQ(monitor.availability(), IOSScreenCaptureAvailability::unknown());
  EXPECT_EQ(monitor.diagnosticReason(), "Discovery has not run yet");

  int availabilityChanges = 0;
  QObject::connect(&monitor, &Monitor::availabilityChanged, [&] { ++availabilityChanges; });
  // A refresh by hand is enough to turn monitoring on; no separate start call is made.
  monitor.refreshDevices("first");
  EXPECT_TRUE(monitor.isMonitoring());
  EXPECT_EQ(monitor.availability().diagnosticDescription(),
            "unavailable(reason=No external .muxed or .video capture device was discovered)");
  EXPECT_EQ(monitor.diagnosticReason(), "No external capture devices discovered");

  auto camera = device("Webcam", "cam", {yuyv});
  // The state stays unavailable and only its reason changes, which still counts as a change of
  // availability.
  fake->connect(camera, {CaptureMediaType::video});  // the notification refreshes
  EXPECT_EQ(monitor.availability().reason, "External devices found, but none exposed phone screen recording");
  EXPECT_EQ(monitor.diagnosticReason(), "No external device exposed kCMMuxedStreamType_EmbeddedDeviceScreenRecording");
  ASSERT_EQ(monitor.discoveredDevices().size(), 1u);
  // A device with score 0 is listed but not selected.
  EXPECT_FALSE(monitor.selectedDevice());

  auto phone = device("iPhone test capture", "phone-1", {embeddedDeviceScreenRecordingFormat});
  fake->connect(phone, {CaptureMediaType::muxed});
  EXPECT_EQ(monitor.availability(),
            IOSScreenCaptureAvailability::available("iPhone test capture", "phone-1", CaptureMediaType::muxed));
  EXPECT_EQ(monitor.diagnosticReason(),
            "Selected iPhone test capture because preferred: physical iOS device with phone screen recording");
  // The media type takes part in the comparison, so the same phone seen as video would be another
  // availability.
  EXPECT_NE(IOSScreenCaptureAvailability::available("iPhone test capture", "phone-1", CaptureMediaType::video),
            monitor.availability());

  int before = availabilityChanges;
  monitor.refreshDevices("again");  // the same value: no change seen
  EXPECT_EQ(availabilityChanges, before);

  fake->disconnect(phone);
  EXPECT_EQ(monitor.availability().kind, IOSScreenCaptureAvailability::Kind::unavailable);
  // The four changes are the first refresh, the camera, the phone and its removal; the repeated
  // refresh adds none.
  EXPECT_EQ(availabilityChanges, 4);
}

TEST(IOSScreenCaptureDeviceMonitor, SystemDiscoveryFindsNoCameraHere) {
  NotificationCenter center;
  // Expects a machine without a capture device; with one attached the reason would differ.
  Monitor monitor(Monitor::makeSystemDiscovery(center, MainQueue::shared()), center);
  monitor.refreshDevices("system");
  EXPECT_EQ(monitor.availability(),
            IOSScreenCaptureAvailability::unavailable("No external .muxed or .video capture device was discovered"));
}

TEST(USBDeviceMonitor, ListsAcceptedDevicesAfterEachNotification) {
  NotificationCenter center;
  // Holds queued work until runPending, so the test can see that both notifications are waiting
  // before a refresh has happened.
  ManualQueue main;
  auto fake = std::make_shared<FakeCaptureDeviceDiscovery>(center);
  auto monitor = USBDeviceMonitor::create(fake, main, center);
  int refreshes = 0;
  QObject::connect(monitor.get(), &USBDeviceMonitor::availableDevicesChanged, [&] { ++refreshes; });
  auto phone = device("iPhone", "p", {embeddedDeviceScreenRecordingFormat});
  fake->connect(phone, {CaptureMediaType::muxed, CaptureMediaType::video});
  fake->connect(device("Webcam", "cam", {yuyv}), {CaptureMediaType::video});
  // The phone is connected under two media types but causes one notification, so two connects
  // leave two tasks.
  EXPECT_EQ(main.pendingCount(), 2u);
  main.runPending();
  EXPECT_EQ(refreshes, 2);
  // The phone appears once although two media types list it, and the webcam is not accepted.
  ASSERT_EQ(monitor->availableDevices().size(), 1u);
  EXPECT_EQ(monitor->availableDevices()[0], phone);
}

namespace {
std::size_t threadCountOfThisProcess() {
  std::size_t n = 0;
  // Linux keeps one folder per thread of the process under /proc/self/task, so counting the
  // entries counts the threads.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}
}  // namespace

// The device monitor's providers start threads: a discovery that is only
// made (an Easy page that never uses the cable) starts none; its first
// listing starts them.
TEST(GstCaptureDeviceDiscovery, StartsItsMonitorWithTheFirstListing) {
  NotificationCenter center;
  auto never = [](const auto&) { return false; };
  { GstCaptureDeviceDiscovery first(never, center, MainQueue::shared()); }  // GStreamer's own start-up
  // Taken after one discovery has been made and destroyed, so that threads left from GStreamer's
  // initialization are in the baseline and not blamed on the second discovery.
  const auto before = threadCountOfThisProcess();
  GstCaptureDeviceDiscovery discovery(never, center, MainQueue::shared());
  EXPECT_EQ(threadCountOfThisProcess(), before);
  EXPECT_TRUE(discovery.devices(CaptureMediaType::video).empty());
}
