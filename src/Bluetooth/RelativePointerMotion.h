#pragma once

#include <QPointF>
#include <cstdint>
#include <string>

#include "Bluetooth/DesktopMouseState.h"
#include "Bluetooth/HIDInputContext.h"

namespace velmora {

class HIDPointerReportWriter;

// Relative pointer motion: a desktop delta turned into the phone's
// orientation, the fractions carried to the next event, and whole counts
// sent as mouse reports in steps of at most 127. Owns the carried remainder;
// the gate, the coalescing queue and the rotation are read from their parts.
class RelativePointerMotion {
 public:
  // mouse: its event count thins the log lines.
  RelativePointerMotion(const HIDInputContext& input, HIDPointerReportWriter& pointerReports,
                        const DesktopMouseState& mouse)
      : in_(input), pointerReports_(pointerReports), mouse_(mouse) {}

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
  const DesktopMouseState& mouse_;
  double mouseDeltaRemainderX_ = 0, mouseDeltaRemainderY_ = 0;
};

}  // namespace velmora
