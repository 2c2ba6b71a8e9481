#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Shared/AccessibilityElement.h"

namespace velmora {

// Reads the automation server's page source into an AccessibilityElement
// tree, one start and end event at a time, keeping the open elements on a
// stack (no recursion on the phone's data). A parser may be reused; one
// thread at a time.
class AccessibilityTreeParser {
 public:
  // Elements nested deeper than this are left out with what they hold: the
  // schematic never draws them, and a tree that deep is costly to tear down.
  static constexpr std::size_t maximumDepth = 256;

  // The root, or none for a document whose outermost element never closed.
  std::optional<AccessibilityElement> parse(std::string_view xml);

  // A number attribute: the whole text one C-locale floating-point number;
  // anything else, and a value that is not finite, reads as 0.
  static double number(std::string_view text);

 private:
  std::vector<AccessibilityElement> elementStack_;
  std::optional<AccessibilityElement> rootElement_;
};

}  // namespace velmora
