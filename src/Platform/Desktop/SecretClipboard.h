#pragma once

#include <string>

namespace velmora {

// Puts a secret on the system clipboard as plain text, marked so that
// clipboard managers keep no copy of it. GUI thread only.
class SecretClipboard {
 public:
  // False when there is no clipboard (no GUI application).
  static bool copy(const std::string& text);
};

}  // namespace velmora
