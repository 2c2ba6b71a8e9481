#pragma once

#include <string>

#include "App/EasyToolbarCommand.h"

namespace velmora {

class AppSettings;

// The stored toolbar order keys against their normalized form: what is
// stored, what it should be and which keys need writing. The combined key
// is rewritten whenever it differs; the two newer keys also when absent.
struct EasyToolbarLayoutRewrite {
  EasyToolbarCommandLayout layout;
  bool hadVisibleKey = false, hadOverflowKey = false;
  std::string fromVisible, fromOverflow, fromLegacy;
  std::string toVisible, toOverflow, toLegacy;
  bool writeVisible = false, writeOverflow = false, writeLegacy = false;

  // The stored layout, resolved with `maximumVisibleCommandCount` (clamped).
  static EasyToolbarCommandLayout storedLayout(const AppSettings& settings, long long maximumVisibleCommandCount);
  static EasyToolbarLayoutRewrite plan(const AppSettings& settings, long long maximumVisibleCommandCount);
  bool isNeeded() const { return writeVisible || writeOverflow || writeLegacy; }
  // Writes visible, overflow, then combined, each only where needed.
  void apply(AppSettings& settings) const;
};

}  // namespace velmora
