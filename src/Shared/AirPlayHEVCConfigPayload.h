#pragma once

#include <cstdint>

#include "Platform/Core/Bytes.h"

namespace velmora {

// An HEVC stream's configuration as the video decoder takes it; built by the
// HEVC frame adapter, kept in memory only.
struct AirPlayHEVCConfigPayload {
  std::int64_t sequence = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t targetFPS = 0;
  Bytes vps;
  Bytes sps;
  Bytes pps;
  std::int64_t nalLengthByteCount = 0;
  bool operator==(const AirPlayHEVCConfigPayload&) const = default;

  bool isUsableForDecoding() const {
    return width > 0 && height > 0 && !vps.empty() && !sps.empty() && !pps.empty() && nalLengthByteCount >= 1 &&
           nalLengthByteCount <= 4;
  }
};

}  // namespace velmora
