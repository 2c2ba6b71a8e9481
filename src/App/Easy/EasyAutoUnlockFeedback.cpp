#include "App/Easy/EasyAutoUnlockFeedback.h"

namespace velmora {

std::string EasyAutoUnlockFeedback::id() const {
  switch (kind) {
    case Kind::unsupportedCharacters: return "unsupported-count-" + std::to_string(unsupportedCharacterCount);
    case Kind::started: return "started";
    case Kind::missingPasscode: return "missing-passcode";
    case Kind::disabled: return "disabled";
    case Kind::bluetoothDisconnected: return "bluetooth-disconnected";
  }
  return "started";
}

std::string EasyAutoUnlockFeedback::message() const {
  switch (kind) {
    case Kind::unsupportedCharacters: return "Passcode contains unsupported characters";
    case Kind::started: return "Unlock sequence sent";
    case Kind::missingPasscode: return "No passcode saved";
    case Kind::disabled: return "Auto-Unlock is off";
    case Kind::bluetoothDisconnected: return "Bluetooth input is not connected";
  }
  return {};
}

std::string EasyAutoUnlockFeedback::systemImage() const {
  switch (kind) {
    case Kind::unsupportedCharacters: return "exclamationmark.triangle.fill";
    case Kind::started: return "checkmark.circle.fill";
    case Kind::missingPasscode: return "key.slash.fill";
    case Kind::disabled: return "lock.slash.fill";
    case Kind::bluetoothDisconnected: return "antenna.radiowaves.left.and.right.slash";
  }
  return {};
}

EasyNamedColor EasyAutoUnlockFeedback::symbolColor() const {
  return kind == Kind::started ? EasyNamedColor::green : EasyNamedColor::orange;
}

}  // namespace velmora
