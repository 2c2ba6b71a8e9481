/*
 * Holds the decoded fields of one SETUP request, with optionals keeping an absent field distinct
 * from a zero or false one.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "AirPlay/AirPlayControlRequest.h"
#include "AirPlay/AirPlaySetupStream.h"
#include "Platform/Core/Bytes.h"

namespace velmora {

// The reading of one SETUP body; every error gives the empty reading.
struct AirPlaySetupBody {
  std::vector<std::string> keys;
  std::vector<AirPlaySetupStream> streams;
  // Taken from the first stream that has a type, not necessarily the one that supplied
  // streamConnectionID.
  std::optional<std::int64_t> streamType;
  std::optional<std::string> streamConnectionID;
  std::optional<Bytes> encryptedKey;
  std::optional<Bytes> encryptedIV;
  std::optional<std::int64_t> encryptionType;
  std::optional<bool> isScreenMirroringSession;
  std::optional<bool> isRemoteControlOnly;
  std::optional<std::int64_t> timingPort;
  std::optional<std::string> timingProtocol;
  bool operator==(const AirPlaySetupBody&) const = default;
  // True when either half is present, so check both before using them together.
  bool hasEncryptedKeyMaterial() const { return encryptedKey.has_value() || encryptedIV.has_value(); }

  static AirPlaySetupBody read(const AirPlayControlRequest& request);
};

}  // namespace velmora
