#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velmora {

// One node of the phone's accessibility tree; each node owns its children.
struct AccessibilityElement {
  struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
  };
  std::string type;
  std::optional<std::string> label;
  std::optional<std::string> value;
  Rect frame;
  bool isEnabled = false;
  bool isVisible = false;
  std::optional<std::string> identifier;
  std::vector<AccessibilityElement> children;

  bool operator==(const AccessibilityElement&) const = default;
};

}  // namespace velmora
