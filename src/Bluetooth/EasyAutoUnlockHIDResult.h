/*
 * Carries the outcome of an automatic unlock as a kind plus a count; the named factories build the
 * values and logName gives each kind a fixed text, with the count added for unsupported
 * characters.
 */
#pragma once

#include <string>

namespace velmora {

// The automatic unlock's answer.
struct EasyAutoUnlockHIDResult {
  enum class Kind { started, bluetoothDisconnected, unsupportedCharacters, alreadyRunning };
  Kind kind = Kind::started;
  int count = 0;  // unsupportedCharacters only

  static EasyAutoUnlockHIDResult started() { return {Kind::started}; }
  static EasyAutoUnlockHIDResult bluetoothDisconnected() { return {Kind::bluetoothDisconnected}; }
  static EasyAutoUnlockHIDResult unsupportedCharacters(int count) { return {Kind::unsupportedCharacters, count}; }
  static EasyAutoUnlockHIDResult alreadyRunning() { return {Kind::alreadyRunning}; }

  std::string logName() const {
    switch (kind) {
      case Kind::started: return "started";
      case Kind::bluetoothDisconnected: return "bluetooth-disconnected";
      case Kind::unsupportedCharacters: return "unsupported-characters-count-" + std::to_string(count);
      case Kind::alreadyRunning: return "already-running";
    }
    // Reached only by a value outside the enumeration.
    return "started";
  }
  // Compares the count too, so unsupportedCharacters(2) and unsupportedCharacters(3) differ.
  bool operator==(const EasyAutoUnlockHIDResult&) const = default;
};

}  // namespace velmora
