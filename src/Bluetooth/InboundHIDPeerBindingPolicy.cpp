/*
 * Judges an inbound channel by a fixed sequence of checks and reports the first one that fails:
 * PSM, peer address, pairing, then the address binding. Both sides of the address comparison pass
 * through the same normalization, so different written forms of one address can still match.
 * Nothing about a peer is kept between calls.
 */
#include "Bluetooth/InboundHIDPeerBindingPolicy.h"

#include "Bluetooth/BluetoothRuntime.h"
#include "Platform/Bluetooth/BluetoothBackend.h"

namespace velmora {

const std::set<int>& InboundHIDPeerBindingPolicy::supportedPSMs() {
  static const std::set<int> psms{BluetoothBackend::hidControlPSM, BluetoothBackend::hidInterruptPSM};
  return psms;
}

std::set<std::string> InboundHIDPeerBindingPolicy::normalizedAddressKeys(std::optional<std::string_view> address) {
  const auto keys = btNormalizedAddressKeys(address);
  return {keys.begin(), keys.end()};
}

InboundHIDPeerBindingPolicy::Decision InboundHIDPeerBindingPolicy::decide(
    int psm, std::optional<std::string_view> peerAddress, bool paired, std::optional<std::string_view> trackedAddress,
    std::optional<std::string_view> savedAddress) {
  if (!supportedPSMs().contains(psm)) return Decision::rejectUnsupportedPSM;
  auto peer = normalizedAddressKeys(peerAddress);
  if (peer.empty()) return Decision::rejectMissingAddress;
  if (!paired) return Decision::rejectUnpaired;
  auto trusted = normalizedAddressKeys(trackedAddress);
  // The saved address counts only when the tracked one yields no keys; a tracked address that
  // differs from the peer's does not fall back to it.
  if (trusted.empty()) trusted = normalizedAddressKeys(savedAddress);
  if (trusted.empty()) return Decision::rejectNoTrustedBinding;
  // One shared key is enough, since each set holds alternative forms of a single address.
  for (auto& key : peer)
    if (trusted.contains(key)) return Decision::accept;
  return Decision::rejectMismatchedAddress;
}

const char* InboundHIDPeerBindingPolicy::name(Decision decision) {
  switch (decision) {
    case Decision::accept: return "accept";
    case Decision::rejectUnsupportedPSM: return "rejectUnsupportedPSM";
    case Decision::rejectMissingAddress: return "rejectMissingAddress";
    case Decision::rejectUnpaired: return "rejectUnpaired";
    case Decision::rejectNoTrustedBinding: return "rejectNoTrustedBinding";
    case Decision::rejectMismatchedAddress: return "rejectMismatchedAddress";
  }
  return "?";
}

}  // namespace velmora
