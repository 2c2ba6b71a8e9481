#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace velmora {

class EasyBroadcastShellPort;

// The older broadcast receiver's state as the Easy page reads it, made
// afresh from the shell whenever it is needed.
struct EasyBroadcastUISnapshot {
  enum class Kind { idle, listening, connecting, live, stale, paused, ended, disconnected, failed };

  Kind kind = Kind::idle;
  std::string statusBadge;
  std::string statusDetail;
  std::optional<std::string> overlayTitle;
  std::optional<std::string> overlayMessage;
  std::optional<std::string> overlayGuidance;
  std::optional<double> lastFrameAgeSeconds;
  std::optional<std::string> lastLifecycleEvent;
  bool isListening = false;

  bool operator==(const EasyBroadcastUISnapshot&) const = default;

  // `now` dates the shell's last frame when it reports no age.
  static EasyBroadcastUISnapshot make(const EasyBroadcastShellPort& stream,
                                      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
  static std::optional<double> sanitizedFrameAge(std::optional<double> value, const std::string& source);
  static std::string formatAge(double age);

  std::string logSummary() const;
};

std::string toString(EasyBroadcastUISnapshot::Kind kind);  // the raw value

}  // namespace velmora
