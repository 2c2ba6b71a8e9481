#pragma once

#include <QPointF>

namespace velmora {

// Told of each absolute pointer report as it goes out, so the virtual
// pointer follows the phone's without the writer writing it.
class HIDPointerReportObserver {
 public:
  virtual void absolutePointerReportWritten(QPointF point) = 0;

 protected:
  ~HIDPointerReportObserver() = default;
};

}  // namespace velmora
