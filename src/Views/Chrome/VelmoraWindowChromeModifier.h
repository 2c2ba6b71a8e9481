#pragma once

#include <optional>
#include <string>

#include "Views/Chrome/VelmoraWindowAccessor.h"

class QWidget;

namespace velmora {

// Gives a page the frame of its window's chrome style and keeps a window
// accessor behind it that configures the hosting window.
struct VelmoraWindowChromeModifier : VelmoraWindowParameters {

  struct FrameRule {
    double minimumWidth = 0;
    std::optional<double> idealWidth;
    std::optional<double> minimumHeight;
  };
  FrameRule frameRule() const;
  VelmoraWindowAccessor accessor() const;

  // Applies the frame to `page` and makes or updates the accessor behind it in `host`.
  void apply(QWidget* host, QWidget* page, VelmoraWindowAccessor::AspectRatioView*& accessorView) const;
};

}  // namespace velmora
