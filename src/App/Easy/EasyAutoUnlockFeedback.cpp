/*
 * Maps an unlock outcome to what is shown and logged for it: an id, a sentence, an icon name and a
 * colour. The functions read only the struct's own fields and change nothing, so they can be
 * called in any order. The three switches have no default branch; each is followed by a return for
 * a kind value outside the enum.
 */
#include "App/Easy/EasyAutoUnlockFeedback.h"

namespace velmora {

// The count is part of the id, so 2 and 3 unsupported characters give unsupported-count-2 and
// unsupported-count-3: different ids with the same message.
std::string EasyAutoUnlockFeedback::id() const {
  switch (kind) {
    case Kind::unsupportedCharacters: return "unsupported-count-" + std::to_string(unsupportedCharacterCount);
    case Kind::started: return "started";
    case Kind::missingPasscode: return "missing-passcode";
    case Kind::disabled: return "disabled";
    case Kind::bluetoothDisconnected: return "bluetooth-disconnected";
    case Kind::readingPasscode: return "reading-passcode";
    case Kind::keyringLocked: return "keyring-locked";
    case Kind::keyringMissing: return "keyring-missing";
    case Kind::keyringTimedOut: return "keyring-timed-out";
    case Kind::keyringFailed: return "keyring-failed";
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
    case Kind::readingPasscode: return "Reading the passcode from the keyring";
    case Kind::keyringLocked: return "The keyring is locked: unlock it and press Unlock again";
    case Kind::keyringMissing: return "No keyring is running: start it and press Unlock again";
    case Kind::keyringTimedOut: return "The keyring did not answer: press Unlock again";
    case Kind::keyringFailed: return "The keyring could not read the passcode: press Unlock again";
  }
  // Reached only when kind matches no case above; the text is then empty, while id() falls back to
  // "started".
  return {};
}

std::string EasyAutoUnlockFeedback::systemImage() const {
  switch (kind) {
    case Kind::unsupportedCharacters: return "exclamationmark.triangle.fill";
    case Kind::started: return "checkmark.circle.fill";
    case Kind::missingPasscode: return "key.slash.fill";
    case Kind::disabled: return "lock.slash.fill";
    case Kind::bluetoothDisconnected: return "antenna.radiowaves.left.and.right.slash";
    case Kind::readingPasscode: return "ellipsis.circle";
    // The keyring failures share their icon with missingPasscode, so id and message are what tell
    // them apart.
    case Kind::keyringLocked:
    case Kind::keyringMissing:
    case Kind::keyringTimedOut:
    case Kind::keyringFailed: return "key.slash.fill";
  }
  return {};
}

// Green is for started alone; the progress state readingPasscode is orange like the failures.
EasyNamedColor EasyAutoUnlockFeedback::symbolColor() const {
  return kind == Kind::started ? EasyNamedColor::green : EasyNamedColor::orange;
}

}  // namespace velmora
