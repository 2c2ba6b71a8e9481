/*
 * Lists attached phones by running command-line tools and parsing their text. detectDevices asks
 * idevice_id for identifiers and then for a name for each; only if that tool cannot be started
 * does it take the xctrace listing, which parseDevices splits into lines and parseDeviceLine reads
 * one by one. Both routes end in acceptsDevice, which drops what does not look like a phone. The
 * tool runs of one call share a single deadline and the same stop token.
 */
#include "Device/DeviceDetector.h"

#include <QString>

#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

constexpr std::string_view kBlanks = " \t";

std::string_view trimBlanks(std::string_view text) {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::string lowercased(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toLower().toStdString();
}

// The pieces point into the given text, which must outlive them. Text ending in a newline yields a
// last empty piece, so callers have to skip blanks.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> pieces;
  while (true) {
    const auto newline = text.find('\n');
    pieces.push_back(text.substr(0, newline));
    if (newline == std::string_view::npos) break;
    text.remove_prefix(newline + 1);
  }
  return pieces;
}

// Turns negative once the deadline has passed.
double secondsLeft(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
}

}  // namespace

std::string localizedDescription(DeviceDetectorError error) {
  switch (error) {
    case DeviceDetectorError::xctraceNotFound: return "Required Apple device-support components were not found.";
    case DeviceDetectorError::noDeviceFound: return "No iOS device connected via USB.";
  }
  return {};
}

std::string DeviceDetector::description(const Failure& failure) {
  if (auto error = std::get_if<DeviceDetectorError>(&failure)) return localizedDescription(*error);
  return std::get<ProcessRunner::Error>(failure).localizedDescription;
}

bool DeviceDetector::isDeviceIdentifier(std::string_view text) {
  if (text.size() < 20) return false;
  return text.find_first_not_of("0123456789abcdefABCDEF-") == std::string_view::npos;
}

// The identifier becomes a command argument, and one starting with a dash would be read as an
// option. front() is valid because the first check demands at least 20 characters.
bool DeviceDetector::isSafeDeviceIdentifierArgument(std::string_view text) {
  return isDeviceIdentifier(text) && text.front() != '-';
}

// When no name was found the identifier stands in for it; being hexadecimal it can contain neither
// mac nor watch, so the 0000 prefix alone decides.
bool DeviceDetector::acceptsDevice(const DetectedDevice& device) {
  const std::string name = lowercased(device.name);
  if (name.find("mac") != std::string::npos || !device.udid.starts_with("0000") ||
      name.find("watch") != std::string::npos) {
    VelmoraLogger::autoLaunch().info("DeviceDetector: skipping non-iPhone: %s (%s)", device.name, device.udid);
    return false;
  }
  return true;
}

// Works from the right, as the identifier is in the last parentheses: "Phone (work) (17.2) (id)",
// with a well-formed id, first gives up its identifier, then its version, and leaves the name
// "Phone (work)".
std::optional<DetectedDevice> DeviceDetector::parseDeviceLine(std::string_view line) {
  const auto open = line.rfind('(');
  const auto close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open) return std::nullopt;
  const auto udid = line.substr(open + 1, close - open - 1);
  if (!isDeviceIdentifier(udid)) return std::nullopt;
  auto name = trimBlanks(line.substr(0, open));
  if (const auto inner = name.rfind('('); inner != std::string_view::npos) name = trimBlanks(name.substr(0, inner));
  if (name.empty()) return std::nullopt;
  return DetectedDevice{std::string(name), std::string(udid)};
}

std::vector<DetectedDevice> DeviceDetector::parseDevices(std::string_view output) {
  std::vector<DetectedDevice> devices;
  // Never reset: once a simulator heading is seen, the rest of the output is ignored.
  bool inSimulators = false;
  for (auto piece : lines(output)) {
    const auto line = trimBlanks(piece);
    if (line.starts_with("==") && line.find("Simulator") != std::string_view::npos) {
      inSimulators = true;
      continue;
    }
    if (line.starts_with("== Devices ==")) continue;
    if (inSimulators) continue;
    if (line.empty() || line.starts_with("==")) continue;
    auto device = parseDeviceLine(line);
    if (!device) continue;
    if (acceptsDevice(*device)) devices.push_back(std::move(*device));
  }
  return devices;
}

std::expected<std::vector<DetectedDevice>, DeviceDetector::Failure> DeviceDetector::detectDevices(
    std::stop_token stop) {
  const auto& log = VelmoraLogger::autoLaunch();
  const auto deadline = std::chrono::steady_clock::now() + listingTimeout;
  auto listing = ProcessRunner::run("idevice_id", {"-l"}, secondsLeft(deadline), stop);
  // Only a failure to start leads to the other tool; a cancelled run or a bad exit code is
  // returned as an error.
  if (!listing && listing.error().code == ProcessRunner::ErrorCode::launchFailed) {
    // No libimobiledevice here: the developer tools' own listing.
    auto xctrace = ProcessRunner::run("xcrun", {"xctrace", "list", "devices"}, secondsLeft(deadline), stop);
    if (!xctrace) return std::unexpected(xctrace.error());
    if (xctrace->exitCode != 0 || xctrace->timedOut) return std::unexpected(DeviceDetectorError::xctraceNotFound);
    log.info("DeviceDetector: raw xctrace output:\n%s", xctrace->output);
    return parseDevices(xctrace->output);
  }
  if (!listing) return std::unexpected(listing.error());
  if (listing->exitCode != 0 || listing->timedOut) return std::unexpected(DeviceDetectorError::xctraceNotFound);
  log.info("DeviceDetector: raw idevice_id output:\n%s", listing->output);

  std::vector<DetectedDevice> devices;
  for (auto piece : lines(listing->output)) {
    const std::string udid(trimBlanks(piece));
    if (!isSafeDeviceIdentifierArgument(udid)) continue;
    // The name is optional: with no time left, or after a failed lookup, the device is still
    // considered under its identifier.
    DetectedDevice device{udid, udid};
    if (secondsLeft(deadline) > 0) {
      auto name = ProcessRunner::run("idevice_id", {udid}, secondsLeft(deadline), stop);
      // Cancellation ends the whole listing instead of returning a partial one.
      if (!name && name.error().code == ProcessRunner::ErrorCode::cancelled) return std::unexpected(name.error());
      if (name && name->exitCode == 0 && !name->timedOut) {
        const std::string_view output = name->output;
        const auto text = trimBlanks(output.substr(0, output.find('\n')));
        if (!text.empty()) device.name = std::string(text);
      }
    }
    if (acceptsDevice(device)) devices.push_back(std::move(device));
  }
  return devices;
}

}  // namespace velmora
