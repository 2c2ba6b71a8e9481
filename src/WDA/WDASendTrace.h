#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "Platform/Queues/TimeSource.h"

namespace velmora {

// Times each line a socket writes from the write to the moment the bytes
// have left, and passes it to the latency trace (throttled there).
class WDASendTrace {
 public:
  explicit WDASendTrace(std::string source) : source_(std::move(source)) {}
  void sent(std::int64_t bytes, TimePoint at) { pending_.push_back({bytes, bytes, at}); }
  void written(std::int64_t bytes, TimePoint now);
  void clear() { pending_.clear(); }

 private:
  struct Pending {
    std::int64_t remaining;
    std::int64_t bytes;
    TimePoint sentAt;
  };
  std::string source_;
  std::deque<Pending> pending_;
};

}  // namespace velmora
