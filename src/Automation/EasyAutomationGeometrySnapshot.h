/*
 * A plain value that holds video, input gate and pointer surface state copied from one agent
 * status, so later changes to that status do not reach it.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Agent/EasyAgentStatusSnapshot.h"
#include "Automation/EasyAutomationPoint.h"

namespace velmora {

// The Easy-mode geometry and input state stored with each event.
struct EasyAutomationGeometrySnapshot {
  std::string activeVideoSource;
  std::string streamHealth;
  bool framePresent = false;
  // Empty when the status lacks a width or a height, which keeps an unknown size distinct from 0
  // by 0.
  std::optional<EasyAutomationSize> frameSize;
  bool activeVideoIsLive = false;
  bool bluetoothHIDConnected = false;
  bool interruptChannelConnected = false;
  bool inputGateEnabled = false;
  std::string inputGateReason;
  EasyAutomationSize pointerSurfaceSize;
  std::string pointerSurfaceOrientation;
  // Needs all four numbers of the status; with one missing there is no frame.
  std::optional<EasyAutomationRect> inputSurfaceFrame;
  std::int64_t displayRotationDegrees = 0;
  bool absolutePointerTransportEnabled = false;

  EasyAutomationGeometrySnapshot() = default;
  explicit EasyAutomationGeometrySnapshot(const EasyAgentStatusSnapshot& status);
  nlohmann::ordered_json toJSON() const;
};

}  // namespace velmora
