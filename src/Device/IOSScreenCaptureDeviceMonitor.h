#pragma once

#include <QObject>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Device/EasyCableDeviceMonitorPort.h"
#include "Device/IOSScreenCaptureAvailability.h"
#include "Device/IOSScreenCaptureDeviceDescriptor.h"
#include "Platform/Queues/NotificationCenter.h"
#include "Utilities/LogFormat.h"

namespace velmora {

class CaptureDeviceDiscovery;
class DispatchQueue;

// Finds, scores and orders the external capture devices and chooses the one
// to capture. Main thread only; the static operations touch no instance state.
class IOSScreenCaptureDeviceMonitor final : public EasyCableDeviceMonitorPort {
  Q_OBJECT

 public:
  using Descriptor = IOSScreenCaptureDeviceDescriptor;

  explicit IOSScreenCaptureDeviceMonitor(std::shared_ptr<CaptureDeviceDiscovery> discovery,
                                         NotificationCenter& center = NotificationCenter::defaultCenter());
  ~IOSScreenCaptureDeviceMonitor() override;

  void refreshDevices(const std::string& trigger) override;
  void startMonitoringIfNeeded(const std::string& trigger);

  const std::vector<Descriptor>& discoveredDevices() const { return discoveredDevices_; }
  const std::optional<Descriptor>& selectedDevice() const override { return selectedDevice_; }
  const IOSScreenCaptureAvailability& availability() const override { return availability_; }
  const std::string& diagnosticReason() const override { return diagnosticReason_; }
  bool isMonitoring() const { return isMonitoring_; }

  // The switch step: once per process. No switch exists on Linux, so it
  // only logs.
  static void enableScreenCaptureDevices(const std::string& trigger);
  static std::vector<Descriptor> discoverDevices(CaptureDeviceDiscovery& discovery, const std::string& trigger);
  static std::optional<Descriptor> selectBestDevice(const std::vector<Descriptor>& devices, const std::string& trigger);
  static Descriptor descriptor(const std::shared_ptr<CaptureDevice>& device, CaptureMediaType mediaType);
  static std::vector<Descriptor> deduplicate(const std::vector<Descriptor>& devices);
  static void order(std::vector<Descriptor>& devices);
  static std::string fourCharacterCodeString(std::uint32_t code);

  // The system's discovery: GStreamer's device monitor, with the physical
  // phone markers deciding which devices are cabled phones.
  static std::shared_ptr<CaptureDeviceDiscovery> makeSystemDiscovery(NotificationCenter& center,
                                                                     DispatchQueue& mainQueue);

 signals:
  // Each also announces `changed()`.
  void discoveredDevicesChanged();
  void selectedDeviceChanged();
  void availabilityChanged();
  void diagnosticReasonChanged();

 private:
  void startMonitoring(const std::string& trigger);
  void setDiagnosticReason(std::string value);
  // A device's name, unique ID and model ID.
  using DeviceLogFormat = LogFormatString<std::string, std::string, std::string>;
  void observe(const char* name, DeviceLogFormat logText, const char* trigger);

  std::shared_ptr<CaptureDeviceDiscovery> discovery_;
  NotificationCenter& center_;
  std::vector<Descriptor> discoveredDevices_;
  std::optional<Descriptor> selectedDevice_;
  IOSScreenCaptureAvailability availability_;
  std::string diagnosticReason_ = "Discovery has not run yet";
  std::vector<ObserverToken> notificationTokens_;
  bool isMonitoring_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora
