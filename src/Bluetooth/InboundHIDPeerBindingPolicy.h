#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace velmora {

// Whether a channel the phone opened may bind.
struct InboundHIDPeerBindingPolicy {
  enum class Decision {
    accept,
    rejectUnsupportedPSM,
    rejectMissingAddress,
    rejectUnpaired,
    rejectNoTrustedBinding,
    rejectMismatchedAddress
  };
  static const std::set<int>& supportedPSMs();
  // The lower-cased written forms of an address; empty for none or blank.
  static std::set<std::string> normalizedAddressKeys(std::optional<std::string_view> address);
  // trusted: the tracked device's address, else the saved one.
  static Decision decide(int psm, std::optional<std::string_view> peerAddress, bool paired,
                         std::optional<std::string_view> trackedAddress, std::optional<std::string_view> savedAddress);
  static const char* name(Decision decision);
};

}  // namespace velmora
