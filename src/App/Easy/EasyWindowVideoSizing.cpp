/*
 * Computes window content sizes in which the area below the chrome has the phone's aspect. Content
 * height is always treated as chrome plus video height, and the aspect, width over height, applies
 * to the video part alone. One dimension leads and the other is derived from it, then both grow
 * together if a minimum is not met. Interactive resizing picks the leading dimension first and
 * then goes through the same target calculation as enforcement.
 */
#include "App/Easy/EasyWindowVideoSizing.h"

#include <algorithm>
#include <cmath>

namespace velmora {

const char* toString(EasyWindowResizeDriver driver) {
  return driver == EasyWindowResizeDriver::width ? "width" : "height";
}

double EasyWindowVideoSizing::sanitized(double value) { return std::isfinite(value) && value >= 0 ? value : 0; }

int EasyWindowVideoSizing::normalizedRotation(int degrees) {
  // The remainder keeps the sign of the dividend, so -90 stays -90 here and becomes 270 below.
  const int r = degrees % 360;
  return r < 0 ? r + 360 : r;
}

bool EasyWindowVideoSizing::isSideways(int degrees) {
  const int r = normalizedRotation(degrees);
  return r == 90 || r == 270;
}

double EasyWindowVideoSizing::chromeReserve(double nonVideoHeight, double minimumTopChromeHeight) {
  // The minimum also acts as a floor: a non-video height of 20 with a minimum of 40 reserves 40.
  if (std::isfinite(nonVideoHeight) && nonVideoHeight > 0) return std::max(nonVideoHeight, minimumTopChromeHeight);
  return minimumTopChromeHeight >= 0 ? minimumTopChromeHeight : 0;
}

// The aspect must be greater than 0, because the width is divided by it.
QSizeF EasyWindowVideoSizing::targetLedByWidth(double width, double aspect, double chrome, QSizeF minimum) {
  const double minW = sanitized(minimum.width()), minH = sanitized(minimum.height());
  double w = std::max(width, minW);
  double videoHeight = w / aspect;
  const double minimumVideoHeight = std::max(minH - chrome, 0.0);
  // Raising the height must widen the window too, or the aspect is lost. Width 390 at aspect 390 /
  // 844 with chrome 40 gives 390 x 884; a minimum height of 1000 asks for 960 of video and widens
  // it to about 443.6.
  if (minimumVideoHeight > videoHeight) {
    videoHeight = minimumVideoHeight;
    w = aspect * videoHeight;
  }
  return {w, chrome + videoHeight};
}

QSizeF EasyWindowVideoSizing::targetLedByHeight(double height, double aspect, double chrome, QSizeF minimum) {
  const double minW = sanitized(minimum.width()), minH = sanitized(minimum.height());
  // The minimum height is settled before the width is derived, so a later correction for the
  // minimum width can only make the video taller.
  double videoHeight = std::max({height - chrome, minH - chrome, 0.0});
  double w = aspect * videoHeight;
  // For height 884, chrome 40 and aspect 390 / 844 the width is 390; a minimum width of 500 raises
  // the video height to about 1082.
  if (minW > w) {
    w = minW;
    videoHeight = minW / aspect;
  }
  return {w, chrome + videoHeight};
}

bool EasyWindowVideoSizing::isUsable(QSizeF size) {
  return std::isfinite(size.width()) && std::isfinite(size.height()) && size.width() > 0 && size.height() > 0;
}

QSizeF EasyWindowVideoSizing::targetContentSizeForInitialVideoFrame(QSizeF videoFrameSize, double topChromeHeight,
                                                                    QSizeF minimumContentSize,
                                                                    double minimumTopChromeHeight) {
  if (!isUsable(videoFrameSize)) return {0, 0};
  const double aspect = videoFrameSize.width() / videoFrameSize.height();
  const double chrome = chromeReserve(topChromeHeight, minimumTopChromeHeight);
  return targetLedByWidth(videoFrameSize.width(), aspect, chrome, minimumContentSize);
}

QSizeF EasyWindowVideoSizing::surfaceSize(QSizeF size, int fromDegrees, int toDegrees) {
  // The negated comparisons catch NaN as well as zero and negative sizes.
  if (!(size.width() > 0) || !(size.height() > 0)) return {0, 0};
  // Turning between 0 and 180, or 90 and 270, keeps the orientation and so the size.
  return isSideways(fromDegrees) != isSideways(toDegrees) ? size.transposed() : size;
}

EasyWindowResizeDriver EasyWindowVideoSizing::resizeDriver(std::optional<QSizeF> previous, QSizeF current,
                                                           int rotationDegrees) {
  const auto fallback = isSideways(rotationDegrees) ? EasyWindowResizeDriver::width : EasyWindowResizeDriver::height;
  if (!previous || !(previous->width() > 0) || !(previous->height() > 0) || !(current.width() > 0) ||
      !(current.height() > 0))
    return fallback;
  const double dW = std::abs(current.width() - previous->width());
  const double dH = std::abs(current.height() - previous->height());
  // Changes within a point of each other are a tie and go to the rotation's default. From 400 x
  // 800 to 430 x 810 the width moved 30 against 10 and leads.
  if (std::abs(dW - dH) > tolerance) return dW <= dH ? EasyWindowResizeDriver::height : EasyWindowResizeDriver::width;
  return fallback;
}

bool EasyWindowVideoSizing::hasAspect(QSizeF content, QSizeF phone, double chrome, QSizeF minimum) {
  if (!(content.width() > 0) || !(content.height() > 0) || !isUsable(phone)) return false;
  const double aspect = phone.width() / phone.height();
  const double v = std::max(content.height() - chrome, 0.0);
  // The width is checked against the video height, not the content height: 390 x 884 with chrome
  // 40 matches a 390 x 844 phone exactly.
  return content.width() >= sanitized(minimum.width()) - tolerance &&
         content.height() >= sanitized(minimum.height()) - tolerance &&
         std::abs(content.width() - aspect * v) <= tolerance;
}

std::optional<QSizeF> EasyWindowVideoSizing::aspectTarget(QSizeF content, QSizeF phone, double chrome, QSizeF minimum,
                                                          EasyWindowResizeDriver driver) {
  if (!(content.width() > 0) || !(content.height() > 0) || !isUsable(phone)) return std::nullopt;
  const double aspect = phone.width() / phone.height();
  if (!(aspect > 0)) return std::nullopt;
  QSizeF target;
  if (driver == EasyWindowResizeDriver::height) {
    if (!std::isfinite(content.height() - chrome)) return std::nullopt;
    target = targetLedByHeight(content.height(), aspect, chrome, minimum);
  } else {
    if (!std::isfinite(content.width()) || content.width() < 0) return std::nullopt;
    target = targetLedByWidth(content.width(), aspect, chrome, minimum);
  }
  // This also rejects a NaN that came in through the chrome or the aspect arithmetic.
  if (!(target.width() > 0) || !(target.height() > 0)) return std::nullopt;
  return target;
}

EasyWindowVideoSizing::InteractiveResizeAnswer EasyWindowVideoSizing::interactiveResizeTarget(
    QSizeF start, QSizeF forwarded, int rotationDegrees, QSizeF phone, double chrome, QSizeF minimum) {
  // The driver is reported even when no target results, so the caller must test the target
  // separately.
  const auto driver = resizeDriver(start, forwarded, rotationDegrees);
  return {driver, aspectTarget(forwarded, phone, chrome, minimum, driver)};
}

}  // namespace velmora
