/*
 * Carries one unlock outcome as a small value: a kind and, for unsupported characters, how many.
 * The named factories build it, and the member functions derive its id, text, icon and colour.
 */
#pragma once

#include <string>

#include "App/Easy/EasyNamedColor.h"

namespace velmora {

// The outcome of an automatic unlock as the toolbar's popover shows it.
struct EasyAutoUnlockFeedback {
  enum class Kind {
    unsupportedCharacters,
    started,
    missingPasscode,
    disabled,
    bluetoothDisconnected,
    readingPasscode,
    keyringLocked,
    keyringMissing,
    keyringTimedOut,
    keyringFailed
  };

  // The factories fill the two fields by position, so kind must stay ahead of the count.
  Kind kind = Kind::started;
  int unsupportedCharacterCount = 0;  // unsupportedCharacters

  static EasyAutoUnlockFeedback unsupportedCharacters(int count) { return {Kind::unsupportedCharacters, count}; }
  static EasyAutoUnlockFeedback started() { return {Kind::started, 0}; }
  static EasyAutoUnlockFeedback missingPasscode() { return {Kind::missingPasscode, 0}; }
  static EasyAutoUnlockFeedback disabled() { return {Kind::disabled, 0}; }
  static EasyAutoUnlockFeedback bluetoothDisconnected() { return {Kind::bluetoothDisconnected, 0}; }
  static EasyAutoUnlockFeedback readingPasscode() { return {Kind::readingPasscode, 0}; }
  // Passing one of the four keyring kinds is up to the caller; the argument is stored as given.
  static EasyAutoUnlockFeedback keyring(Kind kind) { return {kind, 0}; }

  // Compares kind and count, so outcomes for 2 and 3 characters differ. The dismiss timer uses
  // this to see whether its message is still the one shown.
  bool operator==(const EasyAutoUnlockFeedback&) const = default;

  std::string id() const;
  std::string message() const;
  std::string systemImage() const;
  EasyNamedColor symbolColor() const;
};

}  // namespace velmora
