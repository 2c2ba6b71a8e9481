#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Utilities/ProcessRunner.h"

namespace velmora {

// A cabled iPhone.
struct DetectedDevice {
  std::string name;
  std::string udid;
  bool operator==(const DetectedDevice&) const = default;
};

enum class DeviceDetectorError { xctraceNotFound, noDeviceFound };
std::string localizedDescription(DeviceDetectorError error);

// Lists the iPhones on the cable, by name and device identifier.
struct DeviceDetector {
  // A failed listing, or the runner's own failure (the tool could not start,
  // the wait was cancelled).
  using Failure = std::variant<DeviceDetectorError, ProcessRunner::Error>;
  static std::string description(const Failure& failure);

  // The whole listing, names included, within this budget.
  static constexpr std::chrono::seconds listingTimeout{10};

  // Blocking: runs "idevice_id -l", then "idevice_id UDID" for each name; the
  // developer tools' listing ("xcrun xctrace list devices") when idevice_id
  // cannot start. Call it off the main thread.
  static std::expected<std::vector<DetectedDevice>, Failure> detectDevices(std::stop_token stop = {});

  // Reads the developer tools' device listing.
  static std::vector<DetectedDevice> parseDevices(std::string_view output);

  // Whether a text has the shape of a device identifier: 20 or more of
  // 0-9, a-f, A-F and "-". Only such a text reaches a command line, and
  // never one that begins with "-".
  static bool isDeviceIdentifier(std::string_view text);
  static bool isSafeDeviceIdentifierArgument(std::string_view text);

 private:
  static std::optional<DetectedDevice> parseDeviceLine(std::string_view line);
  // Keeps a listed device unless it is not an iPhone (logged).
  static bool acceptsDevice(const DetectedDevice& device);
};

}  // namespace velmora
