#pragma once

#include <QMetaObject>
#include <QObject>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Device/IOSScreenCaptureDeviceDescriptor.h"
#include "Display/CableCaptureVideoOrientationSnapshot.h"
#include "Display/IOSScreenCaptureHealth.h"
#include "Display/VideoSource.h"
#include "Platform/Capture/CaptureSampleBuffer.h"

namespace velmora {

// What the Easy page asks of its cable capture beyond the common source, so
// that its model runs over a stand-in in tests. Main thread only;
// `connectChanges` follows every change of what it reports.
class EasyCableCapturePort : public VideoSource {
 public:
  // Any thread; the capture moves itself to the main queue.
  virtual void startCapture(const IOSScreenCaptureDeviceDescriptor& deviceDescriptor, const std::string& trigger,
                            bool isRetry) = 0;
  virtual void stopCapture(const std::string& reason, bool clearFrame) = 0;
  // Called on the main thread with the failure's reason; empty removes it.
  virtual void setOnStreamFailed(std::function<void(const std::string&)> handler) = 0;
  virtual const IOSScreenCaptureHealth& streamHealth() const = 0;
  virtual bool isCapturing() const = 0;
  virtual const std::optional<CableCaptureVideoOrientationSnapshot>& lastVideoOrientation() const = 0;
  // The capture's sample buffers, taken on its video queue; none from a stand-in.
  using SampleHandler = std::function<void(const std::shared_ptr<CaptureSampleBuffer>&)>;
  using SamplePublisher = std::function<QMetaObject::Connection(QObject* context, SampleHandler)>;
  virtual SamplePublisher sampleBufferPublisher() const { return {}; }
};

}  // namespace velmora
