/*
 * Writes latency lines to the trace file, at most one per source and stage within the caller's
 * interval unless forced. One locked table holds the time each pair was last written, and the line
 * itself is built and logged after the lock is released.
 */
#include "Utilities/QVMLowLatencyDiagnostics.h"

#include <mutex>

#include "Platform/Queues/TimeSource.h"
#include "Utilities/QVMFileDiagnostics.h"

namespace velmora {

namespace {

struct Throttle {
  std::mutex lock;
  std::map<std::string, double> lastLogTimeByKey;
  std::shared_ptr<TimeSource> time = TimeSource::system();
};

Throttle& throttle() {
  static Throttle* t = new Throttle();
  return *t;
}

}  // namespace

void QVMLowLatencyDiagnostics::logStage(const std::string& stage, const std::string& source,
                                        std::optional<std::uint64_t> sequence,
                                        const std::map<std::string, std::string>& details, double minimumInterval,
                                        bool force) {
  if (!QVMFileDiagnostics::isEnabled()) return;
  Throttle& t = throttle();
  std::string key = source + "." + stage;
  {
    std::lock_guard guard(t.lock);
    double now = std::chrono::duration<double>(t.time->now().time_since_epoch()).count();
    auto it = t.lastLogTimeByKey.find(key);
    double elapsed = it == t.lastLogTimeByKey.end() ? now : now - it->second;
    // A dropped line leaves the stored time alone. With an interval of 0.5 and a line at 10.0, one
    // at 10.3 is dropped and one at 10.6 is written. A forced line also restarts the interval.
    if (!force && elapsed < minimumInterval) return;
    t.lastLogTimeByKey[key] = now;
  }
  std::string line = "[Latency] source=" + source + " stage=" + stage;
  if (sequence) line += " seq=" + std::to_string(*sequence);
  for (const auto& [k, v] : details) line += " " + k + "=" + v;
  QVMFileDiagnostics::log(line);
}

void QVMLowLatencyDiagnostics::setTimeSourceForTesting(std::shared_ptr<TimeSource> time) {
  Throttle& t = throttle();
  std::lock_guard guard(t.lock);
  t.time = time ? std::move(time) : TimeSource::system();
  t.lastLogTimeByKey.clear();
}

}  // namespace velmora
