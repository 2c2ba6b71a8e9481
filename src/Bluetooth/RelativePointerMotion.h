#pragma once

#include <QPointF>
#include <cstdint>
#include <functional>
#include <string>

#include "Bluetooth/HIDInputContext.h"

namespace velmora {

class HIDPointerReportWriter;

// Relative pointer motion: a desktop delta turned into the phone's
// orientation, the fractions carried to the next event, and whole counts
// sent as mouse reports in steps of at most 127. Owns the carried remainder;
// the gate, the coalescing queue and the rotation are read from their parts.
class RelativePointerMotion {
 public:
  // mouseEventCount: the dispatcher's count, which thins the log lines.
  RelativePointerMotion(const HIDInputContext& input, HIDPointerReportWriter& pointerReports,
                        std::function<int()> mouseEventCount)
      : in_(input), pointerReports_(pointerReports), mouseEventCount_(std::move(mouseEventCount)) {}

  QPointF rotatedRelativePointerDelta(QPointF delta);
  void sendMouseDeltaWithRemainder(double dx, double dy, std::uint8_t buttons, const std::string& reason);
  void sendRelativePointerDelta(double dx, double dy, std::uint8_t buttons);
  // Forgets the fractions carried so far.
  void resetRemainder() { mouseDeltaRemainderX_ = mouseDeltaRemainderY_ = 0; }
  double remainderX() const { return mouseDeltaRemainderX_; }
  double remainderY() const { return mouseDeltaRemainderY_; }

 private:
  const HIDInputContext in_;
  HIDPointerReportWriter& pointerReports_;
  std::function<int()> mouseEventCount_;
  double mouseDeltaRemainderX_ = 0, mouseDeltaRemainderY_ = 0;
};

}  // namespace velmora
