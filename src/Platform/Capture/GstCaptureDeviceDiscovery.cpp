/*
 * Lists the video capture sources GStreamer can see and turns hot-plug messages into
 * notifications. The constructor builds the monitor and its bus handler; devices() starts the
 * monitor, sorts what it finds by class and pairs each listed video source with an audio source on
 * the same USB device. Listing and hot-plug both go through identityOf and describe, so a device
 * is identified and classified alike on either path. The handler and the tasks it queues hold the
 * shared State weakly, so news arriving after destruction is dropped.
 */
#include "Platform/Capture/GstCaptureDeviceDiscovery.h"

#include <gst/gst.h>
#include <gst/video/video.h>

#include <filesystem>
#include <regex>

#include "Platform/Queues/DispatchQueue.h"
#include "Platform/Queues/NotificationCenter.h"

namespace velmora {

// Kept apart from the discovery object so that the bus handler can refer to it weakly. The two
// references must stay valid for as long as a lock on this state can succeed.
struct GstCaptureDeviceDiscovery::State {
  NotificationCenter& center;
  DispatchQueue& mainQueue;
  IdentityTest isScreenRecordingDevice;
};

namespace {

// Empty when the device has no properties, lacks the key or holds a value that is not a string.
// The text belongs to the structure, so it is copied before the structure is freed.
std::string property(GstDevice* device, const char* key) {
  GstStructure* properties = gst_device_get_properties(device);
  if (!properties) return {};
  std::string value;
  if (const gchar* text = gst_structure_get_string(properties, key)) value = text;
  gst_structure_free(properties);
  return value;
}

// A stable identifier: the udev serial, else the by-id link of the node,
// else the node itself.
std::string stableIdentifier(GstDevice* device) {
  if (auto serial = property(device, "device.serial"); !serial.empty()) return serial;
  auto node = property(device, "device.path");
  // With an error code, a folder that cannot be opened gives an empty range instead of an
  // exception, and the node is returned.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/v4l/by-id", error)) {
    std::error_code linkError;
    // The comparison follows symbolic links, so a by-id link equals the node it points to. The
    // link's path is returned, since it is the part that stays the same when the node is
    // renumbered.
    if (!node.empty() && std::filesystem::equivalent(entry.path(), node, linkError)) return entry.path().string();
  }
  return node;
}

CaptureDevice::Identity identityOf(GstDevice* device) {
  CaptureDevice::Identity identity;
  if (gchar* name = gst_device_get_display_name(device)) {
    identity.localizedName = name;
    g_free(name);
  }
  identity.uniqueID = stableIdentifier(device);
  auto vendor = property(device, "device.vendor.id"), product = property(device, "device.product.id");
  // One of the two ids is enough: vendor "1234" without a product gives "1234:".
  if (!vendor.empty() || !product.empty()) identity.modelID = vendor + ":" + product;
  identity.manufacturer = property(device, "device.vendor.name");
  return identity;
}

// Zero stands for a format without a known code. That includes raw video whose "format" field is a
// list rather than one string, because the string getter then returns null.
std::uint32_t subtypeOf(const GstStructure* structure) {
  std::string name = gst_structure_get_name(structure);
  if (name == "video/x-raw") {
    if (const gchar* format = gst_structure_get_string(structure, "format"))
      return GstCaptureDeviceDiscovery::fromGStreamerFourcc(
          gst_video_format_to_fourcc(gst_video_format_from_string(format)));
    return 0;
  }
  if (name == "image/jpeg") return fourCharacterCode("jpeg");
  if (name == "video/x-h264") return fourCharacterCode("avc1");
  if (name == "video/x-h265") return fourCharacterCode("hvc1");
  return 0;
}

std::vector<CaptureFormat> formatsOf(GstDevice* device) {
  std::vector<CaptureFormat> formats;
  GstCaps* caps = gst_device_get_caps(device);
  if (!caps) return formats;
  for (guint i = 0; i < gst_caps_get_size(caps); ++i)
    formats.push_back({CaptureMediaType::video, subtypeOf(gst_caps_get_structure(caps, i))});
  gst_caps_unref(caps);
  return formats;
}

// Two property names are tried in turn. An empty result leaves the device without a USB parent,
// and so without paired audio.
std::string sysfsPathOf(GstDevice* device) {
  auto path = property(device, "sysfs.path");
  return path.empty() ? property(device, "device.sysfs_path") : path;
}

// A screen-recording device gets the one fixed format and its caps are not read. CaptureDevice
// takes its own references, so callers still release theirs.
std::shared_ptr<CaptureDevice> describe(GstDevice* video, GstDevice* audio, const CaptureDevice::Identity& identity,
                                        bool screenRecording) {
  auto formats = screenRecording ? std::vector<CaptureFormat>{embeddedDeviceScreenRecordingFormat} : formatsOf(video);
  return std::make_shared<CaptureDevice>(identity, std::move(formats), video, audio);
}

}  // namespace

// Reverses the four bytes: "YUY2" arrives as 0x32595559 and leaves as 0x59555932.
std::uint32_t GstCaptureDeviceDiscovery::fromGStreamerFourcc(std::uint32_t code) {
  return ((code & 0xff) << 24) | ((code & 0xff00) << 8) | ((code >> 8) & 0xff00) | (code >> 24);
}

std::string GstCaptureDeviceDiscovery::usbParentOf(const std::string& sysfsPath) {
  static const std::regex usbDevice(R"(^\d+-[\d.]+$)");
  std::filesystem::path result, current;
  for (const auto& part : std::filesystem::path(sysfsPath)) {
    current /= part;
    // The last match wins, which picks the device rather than the hub above it:
    // ".../1-2/1-2.3/1-2.3:1.0" gives ".../1-2.3". Interface folders do not match because of their
    // colon.
    if (std::regex_match(part.string(), usbDevice)) result = current;
  }
  return result.string();
}

// The test is copied into the member before it is moved into the state; this relies on the member
// being declared ahead of state_.
GstCaptureDeviceDiscovery::GstCaptureDeviceDiscovery(IdentityTest isScreenRecordingDevice, NotificationCenter& center,
                                                     DispatchQueue& mainQueue)
    : isScreenRecordingDevice_(isScreenRecordingDevice),
      state_(std::make_shared<State>(State{center, mainQueue, std::move(isScreenRecordingDevice)})) {
  ensureGStreamerInitialized();
  monitor_ = gst_device_monitor_new();
  gst_device_monitor_add_filter(monitor_, "Video/Source", nullptr);
  gst_device_monitor_add_filter(monitor_, "Audio/Source", nullptr);
  GstBus* bus = gst_device_monitor_get_bus(monitor_);
  // Hot-plug messages arrive on the monitor's thread; the notification is
  // posted on the main thread, while this back-end still exists.
  auto* weak = new std::weak_ptr<State>(state_);
  // The handler runs on the thread that posts the message. Every path returns GST_BUS_DROP, so
  // nothing piles up on a bus that no one reads, and the handler must release the message itself.
  gst_bus_set_sync_handler(
      bus,
      [](GstBus*, GstMessage* message, gpointer data) -> GstBusSyncReply {
        auto type = GST_MESSAGE_TYPE(message);
        if (type != GST_MESSAGE_DEVICE_ADDED && type != GST_MESSAGE_DEVICE_REMOVED) {
          gst_message_unref(message);
          return GST_BUS_DROP;
        }
        GstDevice* device = nullptr;
        if (type == GST_MESSAGE_DEVICE_ADDED) gst_message_parse_device_added(message, &device);
        else gst_message_parse_device_removed(message, &device);
        if (device && gst_device_has_classes(device, "Video/Source")) {
          auto state = static_cast<std::weak_ptr<State>*>(data)->lock();
          if (state) {
            auto identity = identityOf(device);
            // No audio source is looked up here, so the device in a notification has none; pairing
            // is done in devices().
            auto described = describe(device, nullptr, identity, state->isScreenRecordingDevice(identity));
            std::weak_ptr<State> weakState = state;
            const char* name = type == GST_MESSAGE_DEVICE_ADDED ? CaptureNotification::deviceWasConnected
                                                                : CaptureNotification::deviceWasDisconnected;
            // The task owns the described device but holds the state weakly, so a task still
            // queued when the back-end goes away posts nothing.
            state->mainQueue.async([weakState, described, name] {
              if (auto alive = weakState.lock())
                alive->center.post(name, described.get(), {{CaptureNotification::deviceKey, described}});
            });
          }
        }
        if (device) gst_object_unref(device);
        gst_message_unref(message);
        return GST_BUS_DROP;
      },
      weak, [](gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); });
  gst_object_unref(bus);
}

GstCaptureDeviceDiscovery::~GstCaptureDeviceDiscovery() {
  if (started_) gst_device_monitor_stop(monitor_);
  GstBus* bus = gst_device_monitor_get_bus(monitor_);
  // Replacing the handler also runs its destroy function, which frees the weak pointer allocated
  // in the constructor.
  gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
  gst_object_unref(bus);
  gst_object_unref(monitor_);
}

std::vector<std::shared_ptr<CaptureDevice>> GstCaptureDeviceDiscovery::devices(CaptureMediaType mediaType) {
  std::vector<std::shared_ptr<CaptureDevice>> result;
  if (mediaType != CaptureMediaType::muxed && mediaType != CaptureMediaType::video) return result;
  // A monitor that cannot start (no thread to be had) still lists; only
  // hot-plug news is missed, and the next listing tries again.
  if (!started_) started_ = gst_device_monitor_start(monitor_);
  GList* list = gst_device_monitor_get_devices(monitor_);
  std::vector<GstDevice*> videos, audios;
  for (GList* item = list; item; item = item->next) {
    auto* device = GST_DEVICE(item->data);
    // A device of both classes counts as video only.
    if (gst_device_has_classes(device, "Video/Source")) videos.push_back(device);
    else if (gst_device_has_classes(device, "Audio/Source")) audios.push_back(device);
  }
  for (GstDevice* video : videos) {
    auto identity = identityOf(video);
    bool screenRecording = isScreenRecordingDevice_(identity);
    // Accepted devices appear only under muxed and the others only under video: an accepted device
    // is skipped when video is asked for.
    if (screenRecording != (mediaType == CaptureMediaType::muxed)) continue;
    GstDevice* pairedAudio = nullptr;
    auto parent = usbParentOf(sysfsPathOf(video));
    // The first audio source with the same parent is taken, and several video sources on one USB
    // device may share it. Without the empty check, two devices with no USB parent would compare
    // equal and be paired.
    for (GstDevice* audio : audios)
      if (!parent.empty() && usbParentOf(sysfsPathOf(audio)) == parent) {
        pairedAudio = audio;
        break;
      }
    result.push_back(describe(video, pairedAudio, identity, screenRecording));
  }
  // Releases the list's references only now, since videos and audios hold bare pointers into it.
  g_list_free_full(list, gst_object_unref);
  return result;
}

}  // namespace velmora
