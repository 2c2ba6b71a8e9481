#pragma once

#include <QSizeF>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "AirPlay/AirPlayStreamHealth.h"

namespace velmora {

// What a receiver session shows the user interface, as one value read on
// the main thread. Every change of it is announced by the receiver's one
// change signal.
struct AirPlayReceiverState {
  bool isAdvertising = false;
  bool isClientConnected = false;
  double currentFPS = 0;
  std::string statusMessage = "AirPlay idle";
  AirPlayStreamHealth streamHealth;
  std::optional<std::string> lastError;
  std::optional<QSizeF> lastFrameSize;
  std::optional<std::uint16_t> controlPort;
  std::optional<std::uint16_t> timingPort;
  std::optional<std::uint16_t> mirrorDataPort;
  std::optional<std::uint16_t> audioDataPort;
  std::optional<std::uint16_t> audioControlPort;
  std::string audioPlaybackStatus = "off";
  std::optional<std::string> currentClientDescription;
  int advertisedMaximumFPS = 60;
  QSizeF advertisedDisplaySize{2560, 1440};
  std::string advertisedAirPlayQuality = "high";
  std::string activeAirPlayVideoCodec = "unknown";
  std::string h264DecoderStatus = "waiting for AirPlay video config";
  std::optional<std::string> h264DumpPath;
  std::int64_t h264DumpBytes = 0;
  std::string mediaPlaybackStatus = "idle";
  std::optional<std::int64_t> lastSetupStreamType;
  std::optional<std::string> currentPairingPIN;
  std::vector<std::string> recentControlTrace;
};

}  // namespace velmora
