/*
 * Computes how many columns fit a width and whether a row fits on one line.
 */
#include "Views/Home/VelmoraHomeLayout.h"

#include <algorithm>
#include <cmath>

namespace velmora {

int VelmoraHomeLayout::gridColumnCount(double width) {
  // The negated comparison also catches NaN; infinity is stopped here, before the cast to int.
  if (!(width > 0) || !std::isfinite(width)) return 1;
  // n x 260 + (n - 1) x 14 <= W  <=>  n <= (W + 14) / 274
  return std::max(1, int(std::floor((width + gridSpacing) / (gridMinimumColumnWidth + gridSpacing))));
}

bool VelmoraHomeLayout::actionRowFitsWide(double rowWidth, double titleWidth, double subtitleWidth) {
  const double inner = rowWidth - 2 * actionRowInset;
  return inner >= actionRowWideFixedWidth + std::max(titleWidth, subtitleWidth);
}

}  // namespace velmora
