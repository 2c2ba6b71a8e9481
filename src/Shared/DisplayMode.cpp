/*
 * Converts display modes to their raw strings and back; the way back compares against toString, so
 * each spelling is written once.
 */
#include "Shared/DisplayMode.h"

namespace velmora {

std::string toString(DisplayMode mode) {
  switch (mode) {
    case DisplayMode::automatic: return "Auto";
    case DisplayMode::screenshot: return "Screen";
    case DisplayMode::accessibility: return "Lite";
  }
  return "Auto";
}

std::optional<DisplayMode> displayModeFromRawValue(std::string_view raw) {
  for (DisplayMode m : allDisplayModes)
    if (toString(m) == raw) return m;
  return std::nullopt;
}

}  // namespace velmora
