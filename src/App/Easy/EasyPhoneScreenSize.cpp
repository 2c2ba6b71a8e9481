/*
 * Keeps the phone's screen size as the active source's frames report it, and works out how a frame
 * fits the surface it is drawn on. A changed size is logged, stored and then passed to the binder,
 * so that pointer input follows the picture. The AirPlay log takes its fallback surface from the
 * stored size, computes the fit and writes a line when the result differs from the last one
 * logged. Sizes that are not positive are replaced by the default where they are used, not where
 * they are stored.
 */
#include "App/Easy/EasyPhoneScreenSize.h"

#include <algorithm>
#include <cmath>

#include "App/Easy/EasyWindowVideoSizing.h"
#include "Bluetooth/InputSurfaceDiagnostics.h"
#include "Utilities/FrameDropDiagnostics.h"
#include "Utilities/LogFormat.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

// Rounds to a whole number, halves away from zero, so 389.5 becomes 390.
std::string rounded(double value) { return std::to_string(static_cast<long long>(std::llround(value))); }

}  // namespace

QSizeF EasyPhoneScreenSize::displayedPhoneScreenSize(int rotationDegrees) const {
  // Stored sizes are portrait or landscape as the frames came; a sideways rotation swaps the
  // sides, so 390 by 844 is shown as 844 by 390.
  const QSizeF base = size_.width() > 0 && size_.height() > 0 ? size_ : defaultSize;
  return EasyWindowVideoSizing::isSideways(rotationDegrees) ? base.transposed() : base;
}

bool EasyPhoneScreenSize::updatePhoneScreenSize(QSizeF next, const Context& context) {
  // An exact comparison: the smallest difference counts as a change, while a repeated size causes
  // no log line and no rebinding.
  if (next.width() == size_.width() && next.height() == size_.height()) return false;
  // Copied before the size is replaced, because the log, the record and the binder's reason all
  // depend on the old value.
  const QSizeF previous = size_;
  const std::string previousOrientation = InputSurfaceDiagnostics::orientationString(previous);
  const std::string nextOrientation = InputSurfaceDiagnostics::orientationString(next);
  const bool orientationChanged = previousOrientation != nextOrientation;
  VelmoraLogger::easyMode().info(
      "[EasyInputSurface] active video frame size changed source=%{public}s previousWidth=%f previousHeight=%f "
      "nextWidth=%f nextHeight=%f previousOrientation=%{public}s nextOrientation=%{public}s "
      "orientationChanged=%{bool}d displayRotation=%ld measuredSurfaceWidth=%f measuredSurfaceHeight=%f",
      context.activeSource, previous.width(), previous.height(), next.width(), next.height(), previousOrientation,
      nextOrientation, orientationChanged, context.rotationDegrees, context.phoneSurfaceSize.width(),
      context.phoneSurfaceSize.height());
  FrameDropDiagnostics::shared().recordLifecycle(
      "easyInputSurface", "activeVideoFrameSizeChanged", "active-frame-size-change",
      {{"activeSource", context.activeSource},
       {"previousFrameWidth", rounded(previous.width())},
       {"previousFrameHeight", rounded(previous.height())},
       {"nextFrameWidth", rounded(next.width())},
       {"nextFrameHeight", rounded(next.height())},
       {"previousOrientation", previousOrientation},
       {"nextOrientation", nextOrientation},
       {"orientationChanged", orientationChanged ? "true" : "false"},
       {"displayRotation", std::to_string(EasyWindowVideoSizing::normalizedRotation(context.rotationDegrees))},
       {"measuredSurfaceWidth", rounded(context.phoneSurfaceSize.width())},
       {"measuredSurfaceHeight", rounded(context.phoneSurfaceSize.height())},
       {"availableSurfaceWidth", rounded(context.phoneSurfaceAvailableSize.width())},
       {"availableSurfaceHeight", rounded(context.phoneSurfaceAvailableSize.height())}},
      "info");
  // Stored before the binder runs, so a binder that asks for phoneScreenSize() already gets the
  // new size. The binder receives the size as the frame has it, not turned for the display
  // rotation.
  size_ = next;
  if (binder_)
    binder_(next, orientationChanged ? "easy-active-frame-orientation-changed" : "easy-active-frame-size-changed");
  return true;
}

// A pure calculation with no stored state. An invalid result returns early, with the fit and the
// insets at zero and the signature empty.
EasyPhoneScreenSize::RenderGeometry EasyPhoneScreenSize::renderGeometry(QSizeF image, int rotation, QSizeF surface,
                                                                        QSizeF displayedPhone) {
  RenderGeometry g;
  g.rawFrame = image.width() > 0 && image.height() > 0 ? image : defaultSize;
  g.displayedFrame = EasyWindowVideoSizing::isSideways(rotation) ? g.rawFrame.transposed() : g.rawFrame;
  // Both sides must be positive for the measured surface to be used; with one side missing the
  // whole size is replaced, never just that side.
  if (surface.width() > 0 && surface.height() > 0) {
    g.surface = surface;
  } else {
    g.surface = displayedPhone;
    g.surfaceSource = "state-fallback";
  }
  // The frame has already fallen back to the default, so only a fallback surface without a
  // positive size makes this false. The check also keeps the divisions below away from zero.
  g.valid =
      g.displayedFrame.width() > 0 && g.displayedFrame.height() > 0 && g.surface.width() > 0 && g.surface.height() > 0;
  if (!g.valid) return g;
  // The smaller ratio wins, so the whole frame stays visible. A 390 by 844 frame in a 400 by 800
  // surface gives min(0.948, 1.026) = 0.948, a fit of about 369.67 by 800, and insets of 15.17 at
  // the sides and 0 above and below.
  const double scale =
      std::min(g.surface.height() / g.displayedFrame.height(), g.surface.width() / g.displayedFrame.width());
  g.fitted = g.displayedFrame * scale;
  // Half the spare space goes to each side; the lower bound stops a rounding error from giving a
  // slightly negative inset.
  g.horizontalInset = std::max((g.surface.width() - g.fitted.width()) / 2, 0.0);
  g.verticalInset = std::max((g.surface.height() - g.fitted.height()) / 2, 0.0);
  // The example above, unrotated, reads 390x844|400x800|0|15.17|0.00. Rounding keeps tiny size
  // changes from counting as a new geometry, and the frame part uses the size as passed in, before
  // any fallback.
  g.signature = formatLogMessage("%.0fx%.0f", image.width(), image.height()) + "|" + rounded(g.surface.width()) + "x" +
                rounded(g.surface.height()) + "|" + std::to_string(rotation) + "|" +
                formatLogMessage("%.2f|%.2f", g.horizontalInset, g.verticalInset);
  return g;
}

bool EasyPhoneScreenSize::logAirPlayRenderGeometryIfNeeded(QSizeF image, const std::string& trigger,
                                                           const Context& context) {
  // Other sources leave before the signature is touched, so switching away and back with the same
  // geometry writes no second line.
  if (context.activeSource != "airPlay") return false;
  const int rotation = context.rotationDegrees;
  const auto& log = VelmoraLogger::easyMode();
  const RenderGeometry g =
      renderGeometry(image, rotation, context.phoneSurfaceSize, displayedPhoneScreenSize(rotation));
  if (!g.valid) {
    log.info("[EasyAirPlayFrameLayout] skipped trigger=%{public}s reason=invalid-geometry frameWidth=%f frameHeight=%f "
             "displayedFrameWidth=%f displayedFrameHeight=%f surfaceWidth=%f surfaceHeight=%f surfaceSource=%{public}s",
             trigger, image.width(), image.height(), g.displayedFrame.width(), g.displayedFrame.height(),
             g.surface.width(), g.surface.height(), g.surfaceSource);
    return false;
  }
  // Only the last signature is remembered: going from one geometry to another and back logs three
  // lines. The trigger is not part of it, so a new trigger alone logs nothing.
  if (lastAirPlayRenderGeometrySignature_ == g.signature) return false;
  lastAirPlayRenderGeometrySignature_ = g.signature;
  // Ready means that the active frame agrees with the stored size within half a pixel on both
  // sides: against a width of 390, 390.4 passes and 391 does not. A missing frame size is not
  // ready.
  const bool videoGeometryReady = context.activeFramePixelSize &&
                                  std::abs(context.activeFramePixelSize->width() - size_.width()) <= 0.5 &&
                                  std::abs(context.activeFramePixelSize->height() - size_.height()) <= 0.5;
  log.info("[EasyAirPlayFrameLayout] sampled trigger=%{public}s activeSource=%{public}s toolbarStyle=%{public}s "
           "rotation=%ld surfaceSource=%{public}s rawFrameWidth=%f rawFrameHeight=%f displayedFrameWidth=%f "
           "displayedFrameHeight=%f surfaceWidth=%f surfaceHeight=%f aspectFitWidth=%f aspectFitHeight=%f "
           "horizontalInset=%f verticalInset=%f phoneScreenWidth=%f phoneScreenHeight=%f videoGeometryReady=%{bool}d",
           trigger, context.activeSource, "floating", rotation, g.surfaceSource, image.width(), image.height(),
           g.displayedFrame.width(), g.displayedFrame.height(), g.surface.width(), g.surface.height(), g.fitted.width(),
           g.fitted.height(), g.horizontalInset, g.verticalInset, size_.width(), size_.height(), videoGeometryReady);
  return true;
}

}  // namespace velmora
