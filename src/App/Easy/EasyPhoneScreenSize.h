#pragma once

#include <QSizeF>
#include <functional>
#include <optional>
#include <string>

namespace velmora {

// The phone's screen size as the active source's frames give it (pixels taken
// as points), and the last AirPlay fit written to the log.
class EasyPhoneScreenSize {
 public:
  static constexpr QSizeF defaultSize{390, 844};

  // What the Easy view knows around a report.
  struct Context {
    std::string activeSource;  // raw name of the active source
    int rotationDegrees = 0;   // as stored
    QSizeF phoneSurfaceSize;
    QSizeF phoneSurfaceAvailableSize;
    std::optional<QSizeF> activeFramePixelSize{};
  };
  // Rebinds the HID pointer surface: the new size and the reason.
  using PointerSurfaceBinder = std::function<void(QSizeF, const std::string&)>;

  explicit EasyPhoneScreenSize(PointerSurfaceBinder binder = {}) : binder_(std::move(binder)) {}

  QSizeF phoneScreenSize() const { return size_; }
  // The size oriented for the rotation (the default while not positive).
  QSizeF displayedPhoneScreenSize(int rotationDegrees) const;

  // Adopts a new frame size; returns whether it changed.
  bool updatePhoneScreenSize(QSizeF next, const Context& context);

  struct RenderGeometry {
    QSizeF rawFrame, displayedFrame, surface, fitted;
    const char* surfaceSource = "measured";  // or "state-fallback"
    double horizontalInset = 0, verticalInset = 0;
    std::string signature;
    bool valid = false;  // no size was zero or negative
  };
  // The aspect fit of a frame into the surface.
  static RenderGeometry renderGeometry(QSizeF imagePixelSize, int rotationDegrees, QSizeF phoneSurfaceSize,
                                       QSizeF displayedPhoneSize);
  // Logs how an AirPlay frame fits the surface, once per geometry; returns whether a line was written.
  bool logAirPlayRenderGeometryIfNeeded(QSizeF imagePixelSize, const std::string& trigger, const Context& context);

 private:
  PointerSurfaceBinder binder_;
  QSizeF size_ = defaultSize;
  std::optional<std::string> lastAirPlayRenderGeometrySignature_;
};

}  // namespace velmora
