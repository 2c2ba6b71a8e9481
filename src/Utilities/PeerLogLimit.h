#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Utilities/VelmoraLogger.h"

namespace velmora {

// The limit on a log line that a peer can cause once per packet: the first
// few are written, then one in many, then, past a stream's first minutes,
// one in very many, each with the count of its kind, so that a flood or a
// stream of hours costs a bounded share of the log and still shows its size.
class PeerLogLimit {
 public:
  static constexpr long firstLines = 20;
  static constexpr long oneIn = 120;
  static constexpr long sparseAfter = 100 * oneIn;
  static constexpr long sparseOneIn = 100 * oneIn;

  static bool allows(long count) {
    return count <= firstLines || (count % oneIn == 0 && (count <= sparseAfter || count % sparseOneIn == 0));
  }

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
  void log(const Logger& logger, LogLevel level, LogFormat<A...> format, const A&... args) {
    const auto count = next();
    if (!count || !logger.isEnabled(level)) return;
    logger.write(level, formatRuntimeLogMessage(format.text(), {LogArg(args)...}) + " count=" + std::to_string(*count));
  }

 private:
  std::atomic<long> count_{0};
};

// The limit on a line that a device or peer can cause at any rate, kept per
// kind: the first few of each kind are written, then at most one a second,
// each with the count of its kind, so a flood costs a bounded number of
// lines an hour whatever its rate.
class PeerLogRateLimit {
 public:
  static constexpr long firstLines = PeerLogLimit::firstLines;
  static constexpr std::chrono::milliseconds interval{1000};
  // Bounds the table when kinds come from outside; further kinds share one.
  static constexpr std::size_t maximumKinds = 64;

  // Counts one occurrence of the kind; its count when the line is to be written.
  std::optional<long> next(std::string_view kind) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    auto it = kinds_.find(kind);
    if (it == kinds_.end()) {
      if (kinds_.size() >= maximumKinds) kind = "";
      it = kinds_.try_emplace(std::string(kind)).first;
    }
    Kind& k = it->second;
    ++k.count;
    if (k.count <= firstLines || now - k.lastWritten >= interval) {
      k.lastWritten = now;
      return k.count;
    }
    return std::nullopt;
  }

  // Counts one occurrence of the line's format and, within the limit, writes
  // the line with " count=N" after it.
  template <typename... A>
  void log(const Logger& logger, LogLevel level, LogFormat<A...> format, const A&... args) {
    const auto count = next(format.text());
    if (!count || !logger.isEnabled(level)) return;
    logger.write(level, formatRuntimeLogMessage(format.text(), {LogArg(args)...}) + " count=" + std::to_string(*count));
  }

 private:
  struct Kind {
    long count = 0;
    std::chrono::steady_clock::time_point lastWritten{};
  };
  std::mutex mutex_;
  std::map<std::string, Kind, std::less<>> kinds_;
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
