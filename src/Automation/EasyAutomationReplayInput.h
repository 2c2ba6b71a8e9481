#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

struct EasyAutomationReplayPoint {
  double x = 0;
  double y = 0;
};

// A recorded input as replay reads it back, and what it turns into.
struct EasyAutomationReplayInput {
  std::string kind;
  std::string phase;
  std::string source;  // read, not used
  std::optional<EasyAutomationReplayPoint> phonePoint;
  std::optional<std::int64_t> buttons;
  std::map<std::string, std::string> details;

  bool isReplayable() const;
  // "boundedWheelDelta" cut toward zero and held to -128...127.
  std::optional<std::int8_t> replayWheelDelta() const;
  // The key codes 0...255 of "keys" ("[0x04,0x05]"), in order.
  std::optional<std::vector<std::uint8_t>> replayKeys() const;
  // Decimal, or hexadecimal after "0x", with an optional sign and blanks
  // around it.
  static std::optional<std::int64_t> parseInt(const std::string* text);

  std::optional<std::int64_t> detailInt(const std::string& key) const;
};

}  // namespace velmora
