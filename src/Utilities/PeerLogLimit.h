#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "Utilities/VelmoraLogger.h"

namespace velmora {

// The limit on a log line that a peer can cause once per packet: the first
// few are written, then one in many, each with the count of its kind, so a
// flood costs a bounded share of the log and still shows how big it was.
class PeerLogLimit {
 public:
  static constexpr long firstLines = 20;
  static constexpr long oneIn = 120;

  static bool allows(long count) { return count <= firstLines || count % oneIn == 0; }

  // Counts one occurrence; its count when the line is to be written.
  std::optional<long> next() {
    const long count = count_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (!allows(count)) return std::nullopt;
    return count;
  }
  long count() const { return count_.load(std::memory_order_relaxed); }
  void reset() { count_.store(0, std::memory_order_relaxed); }

  // Counts one occurrence and, within the limit, writes the line with " count=N" after it.
  template <typename... A>
  void log(const Logger& logger, LogLevel level, std::string_view format, const A&... args) {
    const auto count = next();
    if (!count || !logger.isEnabled(level)) return;
    logger.write(level, formatLogMessage(format, {LogArg(args)...}) + " count=" + std::to_string(*count));
  }

 private:
  std::atomic<long> count_{0};
};

// Mutes this thread's log for the work of one peer event that is over its
// share (see PeerLogLimit::next); nests, and restores what it found.
class PeerLogMuteScope {
 public:
  explicit PeerLogMuteScope(bool mute) : previous_(Logger::threadMuted()) {
    if (mute) Logger::setThreadMuted(true);
  }
  ~PeerLogMuteScope() { Logger::setThreadMuted(previous_); }
  PeerLogMuteScope(const PeerLogMuteScope&) = delete;
  PeerLogMuteScope& operator=(const PeerLogMuteScope&) = delete;

 private:
  bool previous_;
};

}  // namespace velmora
