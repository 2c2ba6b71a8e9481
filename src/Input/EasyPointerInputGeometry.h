#pragma once

#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <optional>

namespace velmora {

// Pointer geometry shared by the phone-surface overlay and event dispatch.
// Window points have their origin bottom-left with y up; phone points have
// theirs top-left with y down.
struct EasyPointerInputGeometry {
  enum class GestureKind { click, drag };

  static constexpr double dragThreshold = 5.0;          // points between press and now
  static constexpr double finalDragResendDistance = 0.75;

  // drag when already dragging, or when both points are finite and at least
  // dragThreshold apart; click otherwise.
  static GestureKind classifyGesture(std::optional<QPointF> startPoint, std::optional<QPointF> currentPoint,
                                     bool alreadyDragging);
  // Whether the final point of a drag must be sent again after the last one.
  static bool shouldResendFinalDragPoint(std::optional<QPointF> lastSentPoint, QPointF finalPoint);
  // A local point in `bounds` as a phone point (no rotation); absent for
  // unusable input, or outside the closed rectangle unless clamped.
  static std::optional<QPointF> phonePoint(QPointF localPoint, const QRectF& bounds, QSizeF phoneScreenSize,
                                           bool clampToBounds);
  // r mod 360 in 0...359.
  static int normalizedRotation(int degrees);
  // (u, v), v counted from the top, turned by the rotation as the picture is.
  static QPointF rotatedNormalizedPoint(double u, double v, int normalizedDegrees);
};

}  // namespace velmora
