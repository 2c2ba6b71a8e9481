/*
 * Turns a snapshot of the window, passed in as a state value, into content sizes and frames
 * without keeping anything between calls. The functions that decide a size first reduce the state
 * to a chrome reserve, then hand it to the shared sizing rules with the phone size and the
 * minimums. They answer in content sizes. frameFor is the step that turns a content size into a
 * frame, by clamping it, adding the decorations and placing the result.
 */
#include "App/Easy/EasyWindowAspectPolicy.h"

#include <cmath>

#include "App/Easy/EasyWindowFramePlacement.h"
#include "App/Easy/EasyWindowSizingUpdate.h"

namespace velmora {

namespace {

using Sizing = EasyWindowVideoSizing;
using Placement = EasyWindowFramePlacement;

bool isPositive(QSizeF size) { return size.width() > 0 && size.height() > 0; }

}  // namespace

double EasyWindowAspectState::chromeReserve() const {
  return Sizing::chromeReserve(nonVideoHeight, minimumTopChromeHeight);
}

EasyWindowAspectPolicy::Frame EasyWindowAspectPolicy::frameFor(const State& s, QSizeF requested) {
  Frame f;
  f.clamped = requested;
  if (s.visibleFrame) {
    f.clampedToScreen = true;
    f.maximum = Placement::maximumContentSize(*s.visibleFrame, s.frameExtra);
    f.clamped = Placement::clampedContentSize(requested, f.maximum, s.chromeReserve());
    // A change of up to one point does not count as a clamp, so rounding alone never sets the
    // flag.
    f.didClamp =
        std::abs(f.clamped.width() - requested.width()) > 1 || std::abs(f.clamped.height() - requested.height()) > 1;
  }
  // Clamping works on content sizes and placement on frame sizes, so the decorations are added
  // back here, after the clamp.
  f.target = Placement::frameForAutomaticContentResize(f.clamped + s.frameExtra, s.frame, s.visibleFrame,
                                                       s.userPreferredTopLeft);
  f.changes = Placement::differs(s.frame, f.target);
  return f;
}

EasyWindowAspectPolicy::Enforcement EasyWindowAspectPolicy::enforce(
    const State& s, std::optional<EasyWindowResizeDriver> forcedDriver) {
  const double c = s.chromeReserve();
  // The default Enforcement carries the outcome unchanged, so its driver and target mean nothing
  // in that case.
  if (Sizing::hasAspect(s.content, s.displayedPhoneSize, c, s.minimum)) return {};
  Enforcement e;
  e.driver = forcedDriver.value_or(Sizing::isSideways(s.rotationDegrees) ? EasyWindowResizeDriver::width
                                                                         : EasyWindowResizeDriver::height);
  const auto target = Sizing::aspectTarget(s.content, s.displayedPhoneSize, c, s.minimum, e.driver);
  e.outcome = target ? Enforcement::Outcome::resize : Enforcement::Outcome::invalidTarget;
  if (target) e.target = *target;
  return e;
}

std::optional<QSizeF> EasyWindowAspectPolicy::rotated(const State& s, int from, int to) {
  if (!isPositive(s.content) || !Sizing::isUsable(s.displayedPhoneSize)) return std::nullopt;
  const double c = s.chromeReserve();
  // Only the video surface turns; the chrome stays on top. With a reserve of 40, content 390 x 884
  // has a 390 x 844 surface, which turns from 0 to 90 into 844 x 390 and gives content of 844 x
  // 430.
  const QSizeF surface(s.content.width(), std::max(s.content.height() - c, 0.0));
  const QSizeF turned = Sizing::surfaceSize(surface, from, to);
  // The phone size is not turned here, so the state must already hold the size displayed at the
  // new rotation.
  const double aspect = s.displayedPhoneSize.width() / s.displayedPhoneSize.height();
  // A surface without height comes back as (0, 0) and passes this test; the minimums may still
  // produce a size, and if they do not, the last check answers nullopt.
  if (!std::isfinite(turned.width()) || !(aspect > 0)) return std::nullopt;
  const QSizeF target = Sizing::targetLedByWidth(turned.width(), aspect, c, s.minimum);
  if (!isPositive(target)) return std::nullopt;
  return target;
}

EasyWindowVideoSizing::InteractiveResizeAnswer EasyWindowAspectPolicy::cornerResize(const State& s, QSizeF start,
                                                                                    QSizeF proposed) {
  return Sizing::interactiveResizeTarget(start, proposed, s.rotationDegrees, s.displayedPhoneSize, s.chromeReserve(),
                                         s.minimum);
}

QSizeF EasyWindowAspectPolicy::launchCap(const State& s) {
  // Zero minimums leave the bare launch phone plus chrome: upright with a reserve of 40, 333 x
  // 769.
  return Sizing::targetContentSizeForInitialVideoFrame(EasyWindowSizingUpdate::launchPhoneSize(s.rotationDegrees),
                                                       s.nonVideoHeight, QSizeF(0, 0), s.minimumTopChromeHeight);
}

EasyWindowAspectPolicy::Launch EasyWindowAspectPolicy::launch(const State& s) {
  Launch l;
  l.phone = EasyWindowSizingUpdate::launchPhoneSize(s.rotationDegrees);
  l.cap = launchCap(s);
  l.preferred =
      Sizing::targetContentSizeForInitialVideoFrame(l.phone, s.nonVideoHeight, s.minimum, s.minimumTopChromeHeight);
  l.valid = isPositive(s.content) && isPositive(l.preferred);
  l.oversized = l.valid && EasyWindowSizingUpdate::isOversizedForLaunch(s.content, l.preferred, s.nonVideoHeight);
  return l;
}

}  // namespace velmora
