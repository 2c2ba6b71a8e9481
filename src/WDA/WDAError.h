/*
 * Describes a client failure as a plain value: a kind and the detail that kind needs. The static
 * functions fill unused details with an empty text or 0, so errors made through them compare equal
 * when kind and detail match.
 */
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace velmora {

// The automation-server client's error with its user-facing texts.
struct WDAError {
  enum class Kind {
    connectionFailed,
    inputFailed,
    responseTooLarge,
    noSession,
    screenshotFailed,
    invalidScreenshotData,
    sessionCreationFailed
  };
  // Without an initializer an error reads as a connection failure with no detail.
  Kind kind = Kind::connectionFailed;
  std::string text;                 // connectionFailed, inputFailed
  std::int64_t maximumBytes = 0;    // responseTooLarge

  // The braces here and below are positional and follow the field order: kind, text, maximumBytes.
  static WDAError connectionFailed(std::string text) { return {Kind::connectionFailed, std::move(text), 0}; }
  static WDAError inputFailed(std::string text) { return {Kind::inputFailed, std::move(text), 0}; }
  static WDAError responseTooLarge(std::int64_t maximumBytes) { return {Kind::responseTooLarge, {}, maximumBytes}; }
  static WDAError noSession() { return {Kind::noSession, {}, 0}; }
  static WDAError screenshotFailed() { return {Kind::screenshotFailed, {}, 0}; }
  static WDAError invalidScreenshotData() { return {Kind::invalidScreenshotData, {}, 0}; }
  static WDAError sessionCreationFailed() { return {Kind::sessionCreationFailed, {}, 0}; }

  std::string localizedDescription() const;
  bool operator==(const WDAError&) const = default;
};

}  // namespace velmora
