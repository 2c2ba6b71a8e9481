/*
 * Converts overlay phases to names and back, and builds the overlay's log text. The way back
 * compares against toString, so the names are spelled in one place.
 */
#include "Bluetooth/BluetoothAutoConnectOverlayState.h"

#include "Utilities/LogFormat.h"

namespace velmora {

std::string toString(BluetoothAutoConnectOverlayPhase phase) {
  switch (phase) {
    case BluetoothAutoConnectOverlayPhase::connecting: return "connecting";
    case BluetoothAutoConnectOverlayPhase::connected: return "connected";
    case BluetoothAutoConnectOverlayPhase::failed: return "failed";
    case BluetoothAutoConnectOverlayPhase::setupRequired: return "setupRequired";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "connecting";
}

std::optional<BluetoothAutoConnectOverlayPhase> bluetoothAutoConnectOverlayPhase(std::string_view text) {
  // The match is exact, so "Failed" gives none. A new phase must be added to this list too, or its
  // name will not read back.
  for (auto phase : {BluetoothAutoConnectOverlayPhase::connecting, BluetoothAutoConnectOverlayPhase::connected,
                     BluetoothAutoConnectOverlayPhase::failed, BluetoothAutoConnectOverlayPhase::setupRequired})
    if (toString(phase) == text) return phase;
  return std::nullopt;
}

std::string BluetoothAutoConnectOverlayState::diagnosticDescription() const {
  return formatLogMessage("phase=%@ message=%@ detail=%@ attempt=%d cycle=%d", toString(phase), message, detail,
                          attemptID, cycle);
}

}  // namespace velmora
