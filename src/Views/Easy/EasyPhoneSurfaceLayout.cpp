/*
 * Fits a surface of a given width-to-height ratio into an available area and records which side
 * limited it. For valid input, make tries the full height first and falls back to the full width,
 * so space is left over on at most one axis. The remaining functions are independent helpers for
 * ratio, rotation and corner radius, and no state is kept between calls.
 */
#include "Views/Easy/EasyPhoneSurfaceLayout.h"

#include <algorithm>
#include <cmath>

#include "Input/EasyPointerInputGeometry.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

std::string toString(EasyPhoneSurfaceLayoutBranch branch) {
  switch (branch) {
    case EasyPhoneSurfaceLayoutBranch::exactFit: return "exactFit";
    case EasyPhoneSurfaceLayoutBranch::heightDriven: return "heightDriven";
    case EasyPhoneSurfaceLayoutBranch::widthDriven: return "widthDriven";
    case EasyPhoneSurfaceLayoutBranch::invalidGeometry: return "invalidGeometry";
  }
  return "invalidGeometry";
}

namespace {
// NaN and negative leftovers count as nothing left over.
double nonNegative(double v) { return v > 0 ? v : 0; }
}  // namespace

EasyPhoneSurfaceLayout EasyPhoneSurfaceLayout::make(QSizeF availableSize, double r) {
  const double W = availableSize.width(), H = availableSize.height();
  EasyPhoneSurfaceLayout layout;
  // The > 0 tests already turn NaN away; isfinite is needed for infinity, which would pass them.
  if (W > 0 && H > 0 && r > 0 && std::isfinite(W) && std::isfinite(H) && std::isfinite(r)) {
    const double w = H * r;
    // One point of tolerance: a surface that overflows by up to a point still fills the height.
    if (W + 1 >= w) {
      // With r = 390/844 and H = 844, w is 390. W = 500 leaves 110 unused, so heightDriven; W =
      // 389.5 is within the tolerance, the leftover is clamped to 0 and the branch is exactFit.
      layout.phoneSize = QSizeF(w, H);
      layout.horizontalUnused = std::max(W - w, 0.0);
      layout.branch = layout.horizontalUnused > 1 ? EasyPhoneSurfaceLayoutBranch::heightDriven
                                                  : EasyPhoneSurfaceLayoutBranch::exactFit;
    } else {
      const double h = W / r;
      layout.phoneSize = QSizeF(W, h);
      layout.verticalUnused = std::max(H - h, 0.0);
      // A width more than a point short can still leave under a point of height when r is above 1:
      // 1.5 short at r = 2 leaves 0.75, which is exactFit.
      layout.branch = layout.verticalUnused > 1 ? EasyPhoneSurfaceLayoutBranch::widthDriven
                                                : EasyPhoneSurfaceLayoutBranch::exactFit;
    }
    return layout;
  }
  // The defaults stay in force here: a 0 x 0 phoneSize and the invalidGeometry branch.
  layout.horizontalUnused = nonNegative(W);
  layout.verticalUnused = nonNegative(H);
  return layout;
}

double EasyPhoneSurfaceLayout::aspectRatio(QSizeF displayed) {
  if (displayed.width() > 0 && displayed.height() > 0) return displayed.width() / displayed.height();
  return defaultAspectRatio;
}

bool EasyPhoneSurfaceLayout::isSideways(int rotationDegrees) {
  const int r = EasyPointerInputGeometry::normalizedRotation(rotationDegrees);
  return r == 90 || r == 270;
}

QSizeF EasyPhoneSurfaceLayout::rotationSourceSize(QSizeF display, int rotationDegrees) {
  const bool sideways = isSideways(rotationDegrees);
  const QSizeF source = sideways ? display.transposed() : display;
  VelmoraLogger::easyMode().debug(
      "[EasyRotation] source size branch=%{public}s rotation=%ld sourceWidth=%f sourceHeight=%f displayWidth=%f "
      "displayHeight=%f",
      sideways ? "sideways" : "upright", rotationDegrees, source.width(), source.height(), display.width(),
      display.height());
  return source;
}

// The short edge decides, so a rotated surface keeps its radius: 390 x 844 and 844 x 390 both give
// about 49.9.
double EasyPhoneSurfaceLayout::cornerRadius(QSizeF size) {
  const double w = size.width(), h = size.height();
  if (std::isfinite(w) && std::isfinite(h) && w > 0 && h > 0) return std::min(w, h) * cornerRatio;
  return 0;
}

}  // namespace velmora
