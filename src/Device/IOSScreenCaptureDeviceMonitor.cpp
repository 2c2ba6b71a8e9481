/*
 * Keeps the device list, the selection, the availability and the diagnostic reason in step with
 * the connected capture devices. All of it runs through refreshDevices: the first call starts
 * monitoring, then discovery describes and scores each device, merges duplicates and sorts, and
 * the first device with a positive score is selected. Connect and disconnect notifications lead
 * back into the same refresh. Each published value is compared with the old one before its own
 * signal goes out, and those signals are all relayed to the port's changed(). The capture
 * configuration is process-wide and runs once, however many monitors exist.
 */
#include "Device/IOSScreenCaptureDeviceMonitor.h"

#include <QPointer>
#include <QStringDecoder>
#include <algorithm>
#include <map>
#include <mutex>

#include "Platform/Capture/CaptureDeviceDiscovery.h"
#include "Platform/Capture/GstCaptureDeviceDiscovery.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

const Logger& log() { return VelmoraLogger::iosScreenCapture(); }

// A local static is created on first use and its creation is thread-safe, so the lock works
// however early it is needed.
std::mutex& cmioConfigurationLock() {
  static std::mutex lock;
  return lock;
}
// Shared by all monitors in the process; read and written only under the lock above.
bool didConfigureCMIOScreenCapture = false;

void setCMIOFlag(std::uint32_t selector, const std::string& name, bool enabled) {
  static_cast<void>(selector);
  // The platform has no such switch: every capture device is already listed.
  log().info("[CMIO] flag not applied name=%{public}s enabled=%{bool}d status=unsupported-on-linux", name, enabled);
}

// These texts end up in selectionReason, and for the selected device in the diagnostic reason too.
// The rejected ones go with a score of 0, the other two with a positive score.
const char* const rejectedWireless = "rejected: wireless screen capture/AirPlay device is not a cable iPhone target";
const char* const rejectedMuxed =
    "rejected: muxed external device lacks kCMMuxedStreamType_EmbeddedDeviceScreenRecording";
const char* const rejectedVideo = "rejected: external video device is not a phone screen-recording device";
const char* const preferredPhysical = "preferred: physical iOS device with phone screen recording";
const char* const fallbackEmbedded = "fallback: phone screen recording device without explicit iPhone/iPad marker";

// Returns null when the key is absent or holds another type; the pointer form of any_cast does not
// throw. The match is exact, so a shared pointer to a derived class would also give null.
std::shared_ptr<CaptureDevice> deviceOf(const Notification& notification) {
  auto found = notification.userInfo.find(CaptureNotification::deviceKey);
  if (found == notification.userInfo.end()) return nullptr;
  auto* device = std::any_cast<std::shared_ptr<CaptureDevice>>(&found->second);
  return device ? *device : nullptr;
}

}  // namespace

IOSScreenCaptureDeviceMonitor::IOSScreenCaptureDeviceMonitor(std::shared_ptr<CaptureDeviceDiscovery> discovery,
                                                             NotificationCenter& center)
    : discovery_(std::move(discovery)), center_(center) {
  // Listeners of the port know only changed(), so each specific signal is forwarded to it. A
  // refresh that alters all four values emits changed() four times.
  for (auto signal :
       {&IOSScreenCaptureDeviceMonitor::discoveredDevicesChanged, &IOSScreenCaptureDeviceMonitor::selectedDeviceChanged,
        &IOSScreenCaptureDeviceMonitor::availabilityChanged, &IOSScreenCaptureDeviceMonitor::diagnosticReasonChanged})
    connect(this, signal, this, &EasyCableDeviceMonitorPort::changed);
  log().info("[DeviceMonitor] initialized branch=lazy");
}

// The flag is cleared before the observers are dropped, so a handler that still runs after this
// point does not refresh a dying monitor.
IOSScreenCaptureDeviceMonitor::~IOSScreenCaptureDeviceMonitor() {
  *alive_ = false;
  notificationTokens_.clear();
}

void IOSScreenCaptureDeviceMonitor::enableScreenCaptureDevices(const std::string& trigger) {
  {
    // The lock covers only the check and the setting of the flag. Because the flag is set before
    // the work is done, a second caller returns at once and does not wait for the first to finish.
    std::lock_guard lock(cmioConfigurationLock());
    if (didConfigureCMIOScreenCapture) {
      log().debug("[CMIO] cable screen capture already configured trigger=%{public}s", trigger);
      return;
    }
    didConfigureCMIOScreenCapture = true;
  }
  log().info("[CMIO] enabling cable screen capture devices trigger=%{public}s", trigger);
  setCMIOFlag(0x79657320, "AllowScreenCaptureDevices", true);
  setCMIOFlag(0x77736364, "AllowWirelessScreenCaptureDevices", false);
}

void IOSScreenCaptureDeviceMonitor::startMonitoringIfNeeded(const std::string& trigger) {
  if (isMonitoring_) {
    log().debug("[DeviceMonitor] monitoring already active trigger=%{public}s", trigger);
    return;
  }
  // Nothing here clears this again, so the observers are registered once per monitor; a second set
  // would run two refreshes for each notification.
  isMonitoring_ = true;
  log().info("[DeviceMonitor] monitoring starting trigger=%{public}s", trigger);
  startMonitoring(trigger);
}

// The trigger is captured as a bare pointer and must outlive the observer; both callers pass
// string literals.
void IOSScreenCaptureDeviceMonitor::observe(const char* name, DeviceLogFormat logText, const char* trigger) {
  std::weak_ptr<bool> alive = alive_;
  QPointer<IOSScreenCaptureDeviceMonitor> self(this);
  notificationTokens_.push_back(center_.addObserver(name, [alive, self, logText, trigger](const Notification& n) {
    auto device = deviceOf(n);
    log().info(logText, device ? device->localizedName() : "unknown", device ? device->uniqueID() : "unknown",
               device ? device->modelID() : "unknown");
    // The log line above uses the notification alone, so it is written even when the monitor is
    // gone. Only the refresh needs a living monitor, hence the checks come here.
    auto living = alive.lock();
    if (living && *living && self) self->refreshDevices(trigger);
  }));
}

void IOSScreenCaptureDeviceMonitor::startMonitoring(const std::string& trigger) {
  enableScreenCaptureDevices("monitor start " + trigger);
  observe(CaptureNotification::deviceWasConnected,
          "[DeviceMonitor] device connected name=%{public}s uniqueID=%{public}s modelID=%{public}s",
          "AVCaptureDeviceWasConnected");
  observe(CaptureNotification::deviceWasDisconnected,
          "[DeviceMonitor] device disconnected name=%{public}s uniqueID=%{public}s modelID=%{public}s",
          "AVCaptureDeviceWasDisconnected");
  // Holds until a discovery has finished; when monitoring was started by refreshDevices, the end
  // of that same call replaces it.
  setDiagnosticReason("Monitoring active; discovery has not run yet");
}

void IOSScreenCaptureDeviceMonitor::setDiagnosticReason(std::string value) {
  if (value == diagnosticReason_) return;
  diagnosticReason_ = std::move(value);
  emit diagnosticReasonChanged();
}

void IOSScreenCaptureDeviceMonitor::refreshDevices(const std::string& trigger) {
  // Triggers nest as they are passed down: refreshing with "page" logs "refresh page" here and
  // "monitor start refresh page" when the capture devices are enabled.
  startMonitoringIfNeeded("refresh " + trigger);
  log().info("[DeviceMonitor] discovery started trigger=%{public}s", trigger);
  auto devices = discoverDevices(*discovery_, trigger);
  auto selected = selectBestDevice(devices, trigger);

  // Assigned even when equal: the device handles may be new.
  bool listChanged = devices != discoveredDevices_;
  discoveredDevices_ = devices;
  // Handlers of this signal see the new list but still the previous selection, availability and
  // reason, which are updated further down.
  if (listChanged) emit discoveredDevicesChanged();
  bool selectionChanged = selected != selectedDevice_;
  selectedDevice_ = selected;
  if (selectionChanged) emit selectedDeviceChanged();

  IOSScreenCaptureAvailability availability;
  std::string reason;
  if (selected) {
    availability =
        IOSScreenCaptureAvailability::available(selected->localizedName, selected->uniqueID, selected->mediaType);
    // For a device named "iPhone" with a score of 300 this reads "Selected iPhone because
    // preferred: physical iOS device with phone screen recording".
    reason = "Selected " + selected->localizedName + " because " + selected->selectionReason;
    log().info("[DeviceMonitor] availability=available selected=%{public}s", selected->logSummary());
  } else if (!devices.empty()) {
    // Reached when every listed device scored 0, whether for a wireless marker or for lack of the
    // screen recording format.
    availability =
        IOSScreenCaptureAvailability::unavailable("External devices found, but none exposed phone screen recording");
    reason = "No external device exposed kCMMuxedStreamType_EmbeddedDeviceScreenRecording";
    log().info("[DeviceMonitor] availability=unavailable reason=no-ios-candidate count=%ld", devices.size());
  } else {
    availability =
        IOSScreenCaptureAvailability::unavailable("No external .muxed or .video capture device was discovered");
    reason = "No external capture devices discovered";
    log().info("[DeviceMonitor] availability=unavailable reason=no-external-devices");
  }
  if (availability != availability_) {
    availability_ = availability;
    emit availabilityChanged();
  }
  // Set last, so a handler of this signal finds the list, the selection and the availability
  // already up to date.
  setDiagnosticReason(reason);
}

std::vector<IOSScreenCaptureDeviceDescriptor> IOSScreenCaptureDeviceMonitor::discoverDevices(
    CaptureDeviceDiscovery& discovery, const std::string& trigger) {
  enableScreenCaptureDevices("discovery " + trigger);
  std::vector<Descriptor> raw;
  // Muxed is probed first, so a device listed under both types gives two raw entries with the
  // muxed one in front. Deduplication then starts from the muxed entry.
  for (CaptureMediaType mediaType : {CaptureMediaType::muxed, CaptureMediaType::video}) {
    log().info("[DeviceMonitor] discovery probing mediaType=%{public}s trigger=%{public}s", toString(mediaType),
               trigger);
    for (const auto& device : discovery.devices(mediaType)) {
      raw.push_back(descriptor(device, mediaType));
      log().info("[DeviceMonitor] discovered %{public}s", raw.back().logSummary());
    }
  }
  auto deduped = deduplicate(raw);
  order(deduped);
  log().info("[DeviceMonitor] discovery completed trigger=%{public}s rawCount=%ld dedupedCount=%ld", trigger,
             raw.size(), deduped.size());
  return deduped;
}

// The device must not be null. The score stays at its default of 0 in the rejecting branches, and
// selectBestDevice passes over such entries.
IOSScreenCaptureDeviceDescriptor IOSScreenCaptureDeviceMonitor::descriptor(const std::shared_ptr<CaptureDevice>& device,
                                                                           CaptureMediaType mediaType) {
  Descriptor d;
  d.device = device;
  d.mediaType = mediaType;
  d.localizedName = device->localizedName();
  d.uniqueID = device->uniqueID();
  d.modelID = device->modelID();
  d.manufacturer = device->manufacturer();
  for (const auto& format : device->formats()) {
    d.formatSignatures.push_back(toString(format.mediaType) + std::string("/") +
                                 fourCharacterCodeString(format.mediaSubtype));
    // One matching format is enough, wherever it stands in the list.
    if (format == embeddedDeviceScreenRecordingFormat) d.hasEmbeddedDeviceScreenRecordingFormat = true;
  }
  d.formatsCount = static_cast<std::int64_t>(device->formats().size());
  bool wireless =
      Descriptor::containsWirelessScreenCaptureMarker(d.localizedName, d.uniqueID, d.modelID, d.manufacturer);
  bool physical = Descriptor::containsPhysicalIOSMarker(d.localizedName, d.uniqueID, d.modelID, d.manufacturer);
  bool muxed = mediaType == CaptureMediaType::muxed;
  // The wireless test comes first, so a device that carries both kinds of marker and even the
  // right format is still rejected.
  if (wireless) {
    d.selectionReason = rejectedWireless;
  } else if (!d.hasEmbeddedDeviceScreenRecordingFormat) {
    d.selectionReason = muxed ? rejectedMuxed : rejectedVideo;
  } else if (physical) {
    // A phone marker outweighs the media type: a marked video device scores 300 and beats an
    // unmarked muxed one with 150, which in turn beats an unmarked video one with 75.
    d.selectionScore = 300;
    d.selectionReason = preferredPhysical;
  } else {
    d.selectionScore = muxed ? 150 : 75;
    d.selectionReason = fallbackEmbedded;
  }
  return d;
}

std::vector<IOSScreenCaptureDeviceDescriptor> IOSScreenCaptureDeviceMonitor::deduplicate(
    const std::vector<Descriptor>& devices) {
  std::map<std::string, Descriptor> table;
  std::vector<std::string> keys;  // first-seen order, so that the result is reproducible
  for (const auto& incoming : devices) {
    // With a unique identifier, the muxed and video entries of one device share a key and are
    // merged. Without one, the media type is part of the key, so "Cam|M1|" followed by either type
    // gives two keys and both entries stay.
    std::string key = !incoming.uniqueID.empty()
                          ? incoming.uniqueID
                          : incoming.localizedName + "|" + incoming.modelID + "|" + toString(incoming.mediaType);
    auto found = table.find(key);
    if (found == table.end()) {
      table.emplace(key, incoming);
      keys.push_back(key);
      continue;
    }
    Descriptor& stored = found->second;
    // The higher score wins: a stored muxed entry with 0 gives way to a video entry with 75. On
    // equal scores an incoming muxed entry replaces the stored one, even if that is muxed too,
    // while an incoming video entry is dropped.
    bool replace = incoming.selectionScore > stored.selectionScore ||
                   (incoming.selectionScore == stored.selectionScore && incoming.mediaType == CaptureMediaType::muxed);
    if (replace) {
      log().info("[DeviceMonitor] dedupe selected replacement existing=%{public}s replacement=%{public}s",
                 stored.logSummary(), incoming.logSummary());
      // Only the entry changes; its key keeps the place of the first sighting.
      stored = incoming;
    } else {
      log().info("[DeviceMonitor] dedupe kept existing existing=%{public}s dropped=%{public}s", stored.logSummary(),
                 incoming.logSummary());
    }
  }
  std::vector<Descriptor> result;
  // Each key was added together with its table entry, so at() finds every one of them.
  for (const auto& key : keys) result.push_back(table.at(key));
  return result;
}

// Score comes first, then muxed before video, then the name by code points; entries equal in all
// three keep their first-seen order. Discovery yields only these two media types, so of two
// entries that differ in type exactly one is muxed, and the comparison stays a consistent order.
void IOSScreenCaptureDeviceMonitor::order(std::vector<Descriptor>& devices) {
  std::stable_sort(devices.begin(), devices.end(), [](const Descriptor& a, const Descriptor& b) {
    if (a.selectionScore != b.selectionScore) return a.selectionScore > b.selectionScore;
    if (a.mediaType != b.mediaType) return a.mediaType == CaptureMediaType::muxed;
    return canonicallyLess(a.localizedName, b.localizedName);
  });
}

// Takes the first positive score and compares no further, so the list must already be sorted by
// order(). In an unsorted list, a device with 75 standing before one with 300 would be chosen.
std::optional<IOSScreenCaptureDeviceDescriptor> IOSScreenCaptureDeviceMonitor::selectBestDevice(
    const std::vector<Descriptor>& devices, const std::string& trigger) {
  for (const auto& d : devices)
    if (d.selectionScore > 0) {
      log().info("[DeviceMonitor] selected device trigger=%{public}s %{public}s", trigger, d.logSummary());
      return d;
    }
  log().info("[DeviceMonitor] no selected device trigger=%{public}s reason=no-candidate", trigger);
  return std::nullopt;
}

std::string IOSScreenCaptureDeviceMonitor::fourCharacterCodeString(std::uint32_t code) {
  // The highest byte comes first, so 0x61626364 reads as "abcd".
  const char bytes[4] = {char(code >> 24), char(code >> 16), char(code >> 8), char(code)};
  // Not every Qt build offers this encoding. Without it the decoder is invalid, and the ASCII
  // branch below takes over.
  QStringDecoder decoder("macintosh");
  if (decoder.isValid()) {
    QString text = decoder.decode(QByteArrayView(bytes, 4));
    if (!decoder.hasError() && !text.isEmpty()) return text.toStdString();
  } else if (std::all_of(bytes, bytes + 4, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    // Mac OS Roman is ASCII below 0x80.
    return std::string(bytes, 4);
  }
  // Codes that cannot be read as text appear as a decimal number. Without the decoder, 0xA9616263
  // has a byte above 0x7F and gives "2841731683".
  return std::to_string(code);
}

std::shared_ptr<CaptureDeviceDiscovery> IOSScreenCaptureDeviceMonitor::makeSystemDiscovery(NotificationCenter& center,
                                                                                           DispatchQueue& mainQueue) {
  return std::make_shared<GstCaptureDeviceDiscovery>(
      [](const CaptureDevice::Identity& identity) {
        // Uses the same marker test as descriptor(), so discovery and scoring agree on what counts
        // as a physical iOS device. Wireless markers are not looked at here; descriptor() rejects
        // those.
        return Descriptor::containsPhysicalIOSMarker(identity.localizedName, identity.uniqueID, identity.modelID,
                                                     identity.manufacturer);
      },
      center, mainQueue);
}

}  // namespace velmora
