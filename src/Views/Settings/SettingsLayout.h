#pragma once

#include <cstdint>

namespace velmora {

// The settings page's width decisions and the scroll-sensitivity rule, as
// pure functions. Only widths are tested, never heights.
struct SettingsLayout {
  static constexpr double compactBreakpoint = 760;
  static constexpr double sidebarWidth = 240;
  static constexpr double responsivePairSpacing = 12;
  static constexpr double responsivePairMinimumTrailing = 140;

  // Below 760 points the compact layout; 760 itself is regular.
  static bool isCompact(double width);
  // Whether a label and a control fit side by side in `available`.
  static bool responsivePairFitsSideBySide(double available, double leadingWidth);
  // The fit-to-width container: whether its first form (`idealWidth`) fits.
  static bool firstFormFits(double available, double idealWidth) { return idealWidth <= available; }

  struct ScrollSensitivity {
    int slider;             // the slider's position, 1...20
    std::int64_t label;     // the whole number the label and the accessibility value show
  };
  static constexpr double scrollSensitivityMinimum = 1, scrollSensitivityMaximum = 20, scrollSensitivityFallback = 8;
  // A value that is not finite becomes 8, any other is clamped to 1...20.
  static double sanitizedScrollSensitivity(double value);
  // What the slider and its label show for a stored value: the label is the
  // stored value truncated toward zero while that fits a 64-bit integer,
  // else the sanitised value.
  static ScrollSensitivity scrollSensitivity(double stored);
};

}  // namespace velmora
