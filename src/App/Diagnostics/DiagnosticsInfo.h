#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Device/DeviceDetector.h"

namespace velmora {

// What the diagnostics window shows and its report prints besides the live
// receiver and capture state: developer tools, signing, cabled phones, the
// automation-server build cache and the trackpad experiments.
struct DiagnosticsInfo {
  std::string xcodeVersion;
  std::string xcodeCLIPath;
  bool iosSDKInstalled = false;
  std::vector<std::string> detectedTeams;
  std::optional<std::string> xcodeAccountTeam;
  std::string persistedTeam;
  std::string certificates;
  std::string certSubject;
  std::vector<DetectedDevice> devices;
  bool cacheValid = false;
  std::string cacheKey;
  std::string derivedDataPath;
  std::string wdaVersion;
  std::string lastBuildError;
  std::string buildLog;
  bool trackpadSwipeToDragEnabled = false;
  std::string trackpadSwipeToDragMode = "live";
  std::vector<std::string> recentTrackpadGestureEvents;

  static const DiagnosticsInfo& empty();
  bool operator==(const DiagnosticsInfo&) const = default;
};

}  // namespace velmora
