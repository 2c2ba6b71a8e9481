#pragma once

// The size rules of the Easy window, as pure functions of sizes in points.

#include <QSizeF>
#include <optional>

namespace velmora {

// The dimension that leads when the other follows the phone's aspect.
enum class EasyWindowResizeDriver { width, height };
const char* toString(EasyWindowResizeDriver driver);

struct EasyWindowVideoSizing {
  static constexpr double tolerance = 1.0;

  // Finite and at least 0, else 0.
  static double sanitized(double value);
  // 0...359.
  static int normalizedRotation(int degrees);
  static bool isSideways(int degrees);  // 90 or 270 once normalized

  // Height reserved for chrome above the video: the non-video height h when
  // usable, else the minimum top-chrome height m when not negative, else 0.
  static double chromeReserve(double nonVideoHeight, double minimumTopChromeHeight);

  // Targets led by one dimension, with the other following the aspect a,
  // chrome reserve c and the (sanitized) minimums.
  static QSizeF targetLedByWidth(double width, double aspect, double chrome, QSizeF minimum);
  static QSizeF targetLedByHeight(double height, double aspect, double chrome, QSizeF minimum);

  // (0, 0) when the frame size is not usable.
  static QSizeF targetContentSizeForInitialVideoFrame(QSizeF videoFrameSize, double topChromeHeight,
                                                      QSizeF minimumContentSize, double minimumTopChromeHeight);
  // Width and height exchanged when the turn crosses portrait and landscape; (0, 0) for an empty size.
  static QSizeF surfaceSize(QSizeF size, int fromDegrees, int toDegrees);
  static EasyWindowResizeDriver resizeDriver(std::optional<QSizeF> previousContentSize, QSizeF currentContentSize,
                                             int rotationDegrees);

  // Both components finite and greater than 0.
  static bool isUsable(QSizeF size);

  // Whether a content size already has the phone's aspect (within a point)
  // and is not below the minimums by more than a point.
  static bool hasAspect(QSizeF content, QSizeF displayedPhoneSize, double chrome, QSizeF minimum);
  // The aspect enforcement's target for the driver; absent when the content
  // or the phone size cannot give one.
  static std::optional<QSizeF> aspectTarget(QSizeF content, QSizeF displayedPhoneSize, double chrome, QSizeF minimum,
                                            EasyWindowResizeDriver driver);

  // The answer to a corner resize proposal: the content size of the phone's
  // aspect led by the dimension that moved most since the start; absent
  // when the proposal cannot give a valid target.
  struct InteractiveResizeAnswer {
    EasyWindowResizeDriver driver;
    std::optional<QSizeF> target;
  };
  static InteractiveResizeAnswer interactiveResizeTarget(QSizeF startContent, QSizeF forwardedContent,
                                                         int rotationDegrees, QSizeF displayedPhoneSize, double chrome,
                                                         QSizeF minimum);
};

}  // namespace velmora
