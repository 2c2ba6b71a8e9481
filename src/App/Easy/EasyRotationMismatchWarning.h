#pragma once

#include <string>

namespace velmora {

// The phone's reported orientation and the one Easy mode shows disagree.
struct EasyRotationMismatchWarning {
  std::string source;
  std::string reason;
  std::string title;
  std::string message;
  std::string detail;

  bool operator==(const EasyRotationMismatchWarning&) const = default;
  // What a dismissal remembers: title and message may change under it.
  std::string dismissalKey() const { return source + "|" + reason + "|" + detail; }
};

}  // namespace velmora
