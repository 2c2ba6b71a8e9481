#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace velmora {

// The readiness and geometry of Bluetooth input, as the HID controller sees
// it. The JSON object has one key per field, in this order; an absent
// optional is left out.
struct EasyAgentInputStatusSnapshot {
  bool bluetoothHIDConnected = false;
  bool interruptChannelConnected = false;
  bool inputGateEnabled = false;
  std::string inputGateReason{};
  bool mousePassthroughEnabled = false;
  bool appActive = false;
  bool targetInputWindowBound = false;
  std::optional<bool> targetInputWindowKey{};
  std::optional<std::int64_t> targetInputWindowNumber{};
  double pointerSurfaceWidth = 0;
  double pointerSurfaceHeight = 0;
  std::string pointerSurfaceOrientation{};
  std::optional<double> inputSurfaceFrameX{};
  std::optional<double> inputSurfaceFrameY{};
  std::optional<double> inputSurfaceFrameWidth{};
  std::optional<double> inputSurfaceFrameHeight{};
  std::int64_t displayRotationDegrees = 0;
  bool absolutePointerTransportEnabled = false;

  nlohmann::ordered_json toJSON() const;
};

}  // namespace velmora
