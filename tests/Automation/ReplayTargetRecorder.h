// A replay target that writes down each operation it is asked for, with the
// time of the clock it is given.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Automation/EasyAutomationReplayTarget.h"
#include "Platform/Queues/TimeSource.h"

namespace velmora::test {

// Turns each replay operation into one line of text, so a test can compare what was asked for, and
// in which order, with plain strings. The four overrides format their arguments and hand the line
// to `note`, which stores it, stamps it when there is a clock, and builds the answer from
// `accept`. A refused call is therefore recorded like an accepted one. `available` changes just
// what `isAvailable` reports; calls are still taken while it is false.
class ReplayTargetRecorder : public EasyAutomationReplayTarget {
 public:
  explicit ReplayTargetRecorder(std::shared_ptr<TimeSource> clock = nullptr) : clock_(std::move(clock)) {}

  bool isAvailable() const override { return available; }
  EasyAgentCommandResult automationReplayPointer(const std::string& phase, EasyAutomationReplayPoint p,
                                                 std::optional<std::int64_t> buttons,
                                                 const std::string& requestID) override {
    return note("pointer " + phase + " (" + number(p.x) + "," + number(p.y) +
                ") buttons=" + (buttons ? std::to_string(*buttons) : "none") + " " + requestID);
  }
  EasyAgentCommandResult automationReplayMouseWheel(std::int8_t wheel, const std::string& requestID) override {
    return note("wheel " + std::to_string(wheel) + " " + requestID);
  }
  EasyAgentCommandResult automationReplayKeyboardReport(std::uint8_t modifiers, const std::vector<std::uint8_t>& keys,
                                                        const std::string& requestID) override {
    std::string list;
    // The comma goes in front of each key but the first, so keys 4 and 5 give "4,5" and no keys
    // give "[]".
    for (auto k : keys) list += (list.empty() ? "" : ",") + std::to_string(k);
    return note("keyboard " + std::to_string(modifiers) + " [" + list + "] " + requestID);
  }
  EasyAgentCommandResult automationReplayConsumerControlValue(std::uint16_t value,
                                                              const std::string& requestID) override {
    return note("consumer " + std::to_string(value) + " " + requestID);
  }

  // Milliseconds since `origin` at each call.
  std::vector<long> callTimes(TimePoint origin) const {
    std::vector<long> out;
    for (auto t : times_) out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(t - origin).count());
    return out;
  }

  std::vector<std::string> calls;
  bool available = true;
  bool accept = true;

 private:
  static std::string number(double v) {
    std::string s = std::to_string(v);
    // `to_string` writes six decimals. 12.5 comes as "12.500000" and is cut to "12.5"; 100 comes
    // as "100.000000", is cut to "100." and then loses its point. The point stops the cut before
    // the zeros of 100 itself.
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.') s.pop_back();
    return s;
  }
  EasyAgentCommandResult note(std::string call) {
    calls.push_back(std::move(call));
    if (clock_) times_.push_back(clock_->now());
    return {accept, accept ? "sent" : "refused", {}};
  }
  std::shared_ptr<TimeSource> clock_;
  std::vector<TimePoint> times_;
};

}  // namespace velmora::test
