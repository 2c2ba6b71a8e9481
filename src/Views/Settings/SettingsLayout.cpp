/*
 * Decides by width which layout form fits, and turns a stored scroll sensitivity into what the
 * slider and label show.
 */
#include "Views/Settings/SettingsLayout.h"

#include <algorithm>
#include <cmath>

namespace velmora {

bool SettingsLayout::isCompact(double width) { return width < compactBreakpoint; }

bool SettingsLayout::responsivePairFitsSideBySide(double available, double leadingWidth) {
  return leadingWidth + responsivePairSpacing + responsivePairMinimumTrailing <= available;
}

double SettingsLayout::sanitizedScrollSensitivity(double value) {
  // Checked first because clamp would let NaN through and turn an infinity into an end of the
  // range.
  if (!std::isfinite(value)) return scrollSensitivityFallback;
  return std::clamp(value, scrollSensitivityMinimum, scrollSensitivityMaximum);
}

SettingsLayout::ScrollSensitivity SettingsLayout::scrollSensitivity(double stored) {
  const double sanitized = sanitizedScrollSensitivity(stored);
  // -2^63 is exact as a double and 2^63 is the first value past the range.
  constexpr double lowest = -9223372036854775808.0, pastHighest = 9223372036854775808.0;
  // Converting a double outside the integer's range is undefined, hence the test. A stored 35.7
  // gives slider 20 and label 35; NaN gives 8 for both.
  const bool fits = std::isfinite(stored) && std::trunc(stored) >= lowest && std::trunc(stored) < pastHighest;
  return {static_cast<int>(std::lround(sanitized)),
          fits ? static_cast<std::int64_t>(std::trunc(stored)) : static_cast<std::int64_t>(std::trunc(sanitized))};
}

}  // namespace velmora
