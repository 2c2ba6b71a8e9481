/*
 * Matches counts of written bytes against the queue of sent lines, oldest first, and logs a line's
 * delay once its last byte is out.
 */
#include "WDA/WDASendTrace.h"

#include "Utilities/LogFormat.h"
#include "Utilities/QVMLowLatencyDiagnostics.h"

namespace velmora {

void WDASendTrace::written(std::int64_t bytes, TimePoint now) {
  while (bytes > 0 && !pending_.empty()) {
    auto& front = pending_.front();
    // With lines of 10 and 20 bytes pending, a count of 12 finishes the first and leaves 18 on the
    // second.
    std::int64_t taken = std::min(bytes, front.remaining);
    front.remaining -= taken;
    bytes -= taken;
    if (front.remaining > 0) break;
    double ms = std::chrono::duration<double, std::milli>(now - front.sentAt).count();
    QVMLowLatencyDiagnostics::logStage(
        "input-send", source_, std::nullopt,
        {{"bytes", std::to_string(front.bytes)}, {"sendCompletionMs", formatLogMessage("%.2f", ms)}}, 1.0, false);
    pending_.pop_front();
  }
}

}  // namespace velmora
