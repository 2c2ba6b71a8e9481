#pragma once

#include <QImage>
#include <QSizeF>
#include <string>

#include "Shared/MirrorMediaProtocol.h"

namespace velmora {

// A sparse look at the first published frame's pixels (luma, dark share,
// alpha in three bands of rows), for the log line that shows whether the
// picture is more than black.
namespace AirPlayFramePixelDiagnostics {

struct BandMeasurement {
  long samples = 0;
  double averageLuma = 0;
  double darkRatio = 0;
  double averageAlpha = 0;
  std::string logDescription() const;
};

std::string describe(const QImage& image, const MirrorH264AccessUnitHeader& header, QSizeF bufferSize,
                     const std::string& cropSource);

}  // namespace AirPlayFramePixelDiagnostics

}  // namespace velmora
