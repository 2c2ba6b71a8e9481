/*
 * Holds one stream's decoded SETUP fields, each optional so that an absent key stays distinct from
 * zero.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

// One element of a SETUP body's "streams".
struct AirPlaySetupStream {
  std::vector<std::string> keys;
  std::optional<std::int64_t> type;
  // The normalized text form of the ID, unset when it is missing or cannot be read.
  std::optional<std::string> streamConnectionID;
  std::optional<std::int64_t> audioFormat;
  std::optional<std::int64_t> controlPort;
  std::optional<std::int64_t> compressionType;
  std::optional<std::int64_t> samplesPerFrame;
  std::optional<std::int64_t> sampleRate;
  std::optional<bool> isMedia;
  std::optional<bool> usingScreen;
  bool operator==(const AirPlaySetupStream&) const = default;
  std::string diagnosticDescription() const;
};

}  // namespace velmora
