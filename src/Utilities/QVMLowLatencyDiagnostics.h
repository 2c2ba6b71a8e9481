#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

class TimeSource;

// Throttled "[Latency] " stage lines in the trace file.
struct QVMLowLatencyDiagnostics {
  static void logStage(const std::string& stage, const std::string& source, std::optional<std::uint64_t> sequence,
                       const std::map<std::string, std::string>& details, double minimumInterval, bool force);

  // Tests: the clock that throttling reads, and a fresh throttle table.
  static void setTimeSourceForTesting(std::shared_ptr<TimeSource> time);
};

}  // namespace velmora
