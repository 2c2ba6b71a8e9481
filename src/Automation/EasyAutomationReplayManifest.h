#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Automation/EasyAutomationReplayInput.h"

namespace velmora {

struct EasyAutomationReplayEvent {
  std::int64_t sequence = 0;
  std::int64_t elapsedMilliseconds = 0;
  std::string kind;
  std::string phase;
  std::string reason;
  std::optional<EasyAutomationReplayInput> input;  // none for the start and stop events
};

// The members of "automation.json" that replay needs. Any other member is
// ignored; a required one missing or of another type makes the manifest
// unreadable.
struct EasyAutomationReplayManifest {
  std::int64_t schemaVersion = 0;  // read, never compared
  std::string id;
  double startedAt = 0;
  double endedAt = 0;
  std::int64_t durationMilliseconds = 0;
  std::vector<EasyAutomationReplayEvent> events;

  static std::expected<EasyAutomationReplayManifest, std::string> decode(std::string_view text);
};

}  // namespace velmora
