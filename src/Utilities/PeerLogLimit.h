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

// The one limit on a log line that a peer or device can cause per event,
// at a pace the caller picks:
// - sampled (for lines a peer causes once per packet): the first few are
//   written, then one in many, then, past a stream's first minutes, one in
//   very many. All lines of one limit share one count, kept without a lock.
// - perSecond (for lines a device or peer causes at any rate): counted per
//   kind (the format, for log), the first few of each kind written, then at
//   most one a second; the table of kinds is bounded.
// Each written line carries the count of its kind, so that a flood or a
// stream of hours costs a bounded share of the log and still shows its size.
class PeerLogLimit {
 public:
  enum class Pace { sampled, perSecond };
  using Clock = std::chrono::steady_clock::time_point (*)();

  static constexpr long firstLines = 20;
  static constexpr long oneIn = 120;
  static constexpr long sparseAfter = 100 * oneIn;
  static constexpr long sparseOneIn = 100 * oneIn;
  static constexpr std::chrono::milliseconds interval{1000};
  // Bounds the table when kinds come from outside; further kinds share one.
  static constexpr std::size_t maximumKinds = 64;

  explicit PeerLogLimit(Pace pace = Pace::sampled, Clock now = &std::chrono::steady_clock::now)
      : pace_(pace), now_(now) {}
  PeerLogLimit(const PeerLogLimit&) = delete;
  PeerLogLimit& operator=(const PeerLogLimit&) = delete;

  // The sampled schedule, for a count kept elsewhere.
  static bool allows(long count) {
    return count <= firstLines || (count % oneIn == 0 && (count <= sparseAfter || count % sparseOneIn == 0));
  }

  Pace pace() const { return pace_; }

  // Counts one occurrence of the kind (a sampled limit has one kind); its
  // count when the line is to be written.
  std::optional<long> next(std::string_view kind = {}) {
    if (pace_ == Pace::sampled) {
      const long count = count_.fetch_add(1, std::memory_order_relaxed) + 1;
      if (!allows(count)) return std::nullopt;
      return count;
    }
    const auto now = now_();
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
  // The occurrences a sampled limit has counted.
  long count() const { return count_.load(std::memory_order_relaxed); }
  void reset() {
    count_.store(0, std::memory_order_relaxed);
    std::lock_guard lock(mutex_);
    kinds_.clear();
  }

  // Counts one occurrence and, within the limit, writes the line with
  // " count=N" after it.
  template <typename... A>
  void log(const Logger& logger, LogLevel level, LogFormat<A...> format, const A&... args) {
    const auto count = next(pace_ == Pace::sampled ? std::string_view() : format.text());
    if (!count || !logger.isEnabled(level)) return;
    logger.write(level, formatRuntimeLogMessage(format.text(), {LogArg(args)...}) + " count=" + std::to_string(*count));
  }

 private:
  struct Kind {
    long count = 0;
    std::chrono::steady_clock::time_point lastWritten{};
  };
  const Pace pace_;
  const Clock now_;
  std::atomic<long> count_{0};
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
