#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Automation/EasyAutomationGeometrySnapshot.h"
#include "Automation/EasyAutomationRecordedInput.h"

namespace velmora {

// One key frame written for an event.
struct EasyAutomationRecordedFrame {
  std::int64_t sequence = 0;       // frames written so far, this one included
  std::int64_t eventSequence = 0;  // the number in the file name
  std::string relativePath;
  std::int64_t width = 0;
  std::int64_t height = 0;
  double timestamp = 0;

  nlohmann::ordered_json toJSON() const;
};

struct EasyAutomationRecordedEvent {
  std::int64_t sequence = 0;
  double timestamp = 0;
  std::int64_t elapsedMilliseconds = 0;
  std::string kind;
  std::string phase;
  std::string reason;
  std::optional<EasyAutomationRecordedInput> input{};
  EasyAutomationGeometrySnapshot geometry;
  std::optional<EasyAutomationRecordedFrame> frame{};

  nlohmann::ordered_json toJSON() const;
};

// "automation.json": written once, when the recording stops.
struct EasyAutomationRecordingManifest {
  std::int64_t schemaVersion = 1;
  std::string id;
  double startedAt = 0;
  double endedAt = 0;
  std::int64_t durationMilliseconds = 0;
  EasyAutomationGeometrySnapshot initialGeometry;
  std::vector<EasyAutomationRecordedEvent> events;

  nlohmann::ordered_json toJSON() const;
  // Pretty-printed with every object's keys sorted and "/" escaped, as the
  // session format has it.
  std::string encoded() const;
};

}  // namespace velmora
