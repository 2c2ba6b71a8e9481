/*
 * Holds the choices made while the window's sizing is refreshed: which chrome height counts, which
 * kind of update applies, and how minimums are raised or lowered. Every function works from its
 * arguments alone, so the caller keeps the previous values, such as the stored chrome height and
 * the last rotation, and passes them back in. Differences of about a point or less are mostly
 * ignored, which keeps rounding from causing further updates.
 */
#include "App/Easy/EasyWindowSizingUpdate.h"

#include <algorithm>
#include <cmath>

#include "App/Easy/EasyWindowVideoSizing.h"

namespace velmora {

using S = EasyWindowVideoSizing;

// Sources are tried in order of preference: the reported height, a plausible measurement, the
// stored height, then the minimum.
EasyWindowSizingUpdate::TopChrome EasyWindowSizingUpdate::effectiveTopChrome(double top, double minTop,
                                                                             bool standardTitlebar, double stored,
                                                                             double contentHeight,
                                                                             double availableHeight) {
  const double measured = contentHeight - availableHeight;
  const bool valid = std::isfinite(contentHeight) && contentHeight > 0 && std::isfinite(availableHeight) &&
                     availableHeight > 0 && std::isfinite(measured) && measured > 0;
  const double measuredForLog = valid ? measured : -1;
  // This must come first, or a window without chrome would take a measured or stored height
  // instead of 0.
  if (minTop <= 1 && top <= 1 && !standardTitlebar) return {0, "reported", -1};
  if (S::sanitized(top) > 0) return {std::max(S::sanitized(top), minTop), "reported", measuredForLog};
  const double floor = std::max(minTop, 0.0);
  const bool storedUsable = std::isfinite(stored) && stored > 0;
  // A measurement larger than the area left for the video is doubted while a stored height exists.
  // Content 884 with 844 available measures 40 and is accepted; with only 100 available it
  // measures 784, and a stored 40 is kept.
  if (valid && (availableHeight >= measured || !storedUsable)) return {std::max(floor, measured), "measured", measured};
  if (valid) return {stored, "retainedDuringTransientLayout", measured};
  if (!storedUsable) return {floor, "fallback", -1};
  return {stored, "retainedDuringTransientLayout", -1};
}

EasyWindowSizingUpdate::Decision EasyWindowSizingUpdate::decide(bool hasVideoFrame, bool hadVideoFrame,
                                                                bool gateRequested, std::optional<int> previousRotation,
                                                                int rotation, bool minimumWidthChanged) {
  // With no previous rotation nothing counts as a turn.
  const bool rotated = previousRotation && *previousRotation != rotation;
  if (!hasVideoFrame) {
    // Before any video, a turn outranks the gate, so the aspect is enforced again even when the
    // gate was requested.
    if (rotated) return {Branch::noVideoFrameRotationEnforce};
    if (gateRequested) return {Branch::noVideoFrameStable};
    return {Branch::noVideoFrameInitialAspectEnforce};
  }
  // The first frame outranks the other changes; a turn arriving with it is passed on in the flag
  // instead of being lost.
  if (!hadVideoFrame) return {Branch::firstVideoFrame, rotated};
  // A changed minimum width hides a simultaneous turn, since only one branch is returned.
  if (minimumWidthChanged) return {Branch::minimumWidthChanged};
  if (rotated) return {Branch::rotationChange};
  return {Branch::noRotationChange};
}

bool EasyWindowSizingUpdate::minimumWidthChanged(double previous, double next) {
  return std::abs(previous - next) > 0.5;
}

std::optional<double> EasyWindowSizingUpdate::raisedMinimumContentWidth(double current, double required) {
  // The minimum can only grow here; a smaller requirement leaves the current one and yields
  // nullopt.
  const double next = std::max(current, required);
  if (std::abs(next - current) > 0.5) return next;
  return std::nullopt;
}

QSizeF EasyWindowSizingUpdate::minimumContentSize(QSizeF contentMin, QSizeF frameMinContent, double stored) {
  // The stored value is a width, so it takes part in the width only.
  return {std::max({S::sanitized(contentMin.width()), frameMinContent.width(), stored, 0.0}),
          std::max({S::sanitized(contentMin.height()), frameMinContent.height(), 0.0})};
}

EasyWindowSizingUpdate::Minimums EasyWindowSizingUpdate::loweredLaunchMinimums(QSizeF contentMin, QSizeF frameMin,
                                                                               QSizeF maxContent, QSizeF maxFrame) {
  // Values that are not finite stay as they are, and so does one at most a point over its limit:
  // 500 against 499.5 remains 500.
  const auto lowered = [](double value, double limit) {
    return std::isfinite(value) && value - limit > 1 ? limit : value;
  };
  Minimums result;
  result.content = {lowered(contentMin.width(), maxContent.width()), lowered(contentMin.height(), maxContent.height())};
  result.frame = {lowered(frameMin.width(), maxFrame.width()), lowered(frameMin.height(), maxFrame.height())};
  const auto moved = [](double a, double b) { return std::abs(a - b) > 1; };
  result.changed = moved(result.content.width(), contentMin.width()) ||
                   moved(result.content.height(), contentMin.height()) ||
                   moved(result.frame.width(), frameMin.width()) || moved(result.frame.height(), frameMin.height());
  return result;
}

bool EasyWindowSizingUpdate::isOversizedForLaunch(QSizeF content, QSizeF preferred, double nv) {
  // Heights are compared without the non-video part, floored at 0, so content shorter than its
  // chrome counts as having no video. With 40 of chrome, 780 against a preferred 769 compares 740
  // with 729 and is oversized.
  return content.width() > preferred.width() + 1 ||
         std::max(content.height() - nv, 0.0) - std::max(preferred.height() - nv, 0.0) > 1;
}

QSizeF EasyWindowSizingUpdate::launchPhoneSize(int rotationDegrees) {
  return S::isSideways(rotationDegrees) ? QSizeF(729, 333) : QSizeF(333, 729);
}

}  // namespace velmora
