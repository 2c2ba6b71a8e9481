#include "PixelGrid.h"

#include <cmath>
#include <cstdint>

namespace velmora::tools {

// Mean luma of each cell of a 4x4 grid over the picture, in integers over
// the pixels as they are: the printed means are exact.
nlohmann::json pixelGrid(const QImage& frame) {
  const QImage image = frame.format() == QImage::Format_RGB32 || frame.format() == QImage::Format_ARGB32
                           ? frame
                           : frame.convertToFormat(QImage::Format_RGB32);
  const int width = image.width(), height = image.height();
  std::uint64_t sums[16] = {};
  for (int row = 0; row < 4; ++row) {
    const int y0 = row * height / 4, y1 = (row + 1) * height / 4;
    for (int y = y0; y < y1; ++y) {
      const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
      for (int column = 0; column < 4; ++column) {
        const int x0 = column * width / 4, x1 = (column + 1) * width / 4;
        std::uint32_t sum = 0;  // at most 1000 * 255 per pixel, a row of a cell fits
        for (int x = x0; x < x1; ++x) {
          const QRgb p = line[x];
          sum += 299 * ((p >> 16) & 0xFF) + 587 * ((p >> 8) & 0xFF) + 114 * (p & 0xFF);
        }
        sums[row * 4 + column] += sum;
      }
    }
  }
  nlohmann::json cells = nlohmann::json::array();
  for (int cell = 0; cell < 16; ++cell) {
    const int row = cell / 4, column = cell % 4;
    const double count = double((row + 1) * height / 4 - row * height / 4) *
                         double((column + 1) * width / 4 - column * width / 4);
    cells.push_back(count > 0 ? std::round(double(sums[cell]) / 1000 / count * 100) / 100 : 0.0);
  }
  return cells;
}

}  // namespace velmora::tools
