#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace velmora {

// One stored session as the replay engine lists it.
struct EasyAutomationReplaySessionSummary {
  std::string id;
  std::filesystem::path manifestURL{};
  std::filesystem::path directoryURL{};
  double startedAt = 0;  // seconds since 1970
  std::int64_t durationMilliseconds = 0;
  std::int64_t eventCount = 0;
  std::int64_t replayableEventCount = 0;
  // Why the session cannot be replayed ("manifest too large", "manifest not
  // parseable", "missing manifest", ...); empty when it can.
  std::string damage{};

  bool isDamaged() const { return !damage.empty(); }

  // The start time alone, in the user's locale (medium time style).
  std::string displayTitle() const;

  bool operator==(const EasyAutomationReplaySessionSummary&) const = default;
};

}  // namespace velmora
