/*
 * Declares the display modes and their conversion to and from raw strings.
 */
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

enum class DisplayMode { automatic, screenshot, accessibility };

// displayModeFromRawValue searches this list, so a mode left out here could not be read back.
inline constexpr std::array<DisplayMode, 3> allDisplayModes{DisplayMode::automatic, DisplayMode::screenshot,
                                                            DisplayMode::accessibility};

std::string toString(DisplayMode mode);  // "Auto", "Screen", "Lite"
std::optional<DisplayMode> displayModeFromRawValue(std::string_view raw);

}  // namespace velmora
