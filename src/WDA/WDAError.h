#pragma once

#include <string>

namespace velmora {

// The classic path's error, with its user-facing description.
struct WDAError {
  enum class Kind { connectionFailed };

  Kind kind = Kind::connectionFailed;
  std::string message;

  static WDAError connectionFailed(std::string message) { return {Kind::connectionFailed, std::move(message)}; }
  std::string errorDescription() const;
  bool operator==(const WDAError&) const = default;
};

}  // namespace velmora
