#include "PixelGrid.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace velmora::tools {

namespace {

using Lanes = std::uint32_t __attribute__((vector_size(16)));  // four pixels

// The sums of red, green and blue over `count` pixels. Four pixels at a
// time: masked, each 32-bit lane holds two 8-bit channels 16 bits apart, so
// a lane adds up to 256 pixels before a channel could spill into the next.
void addChannels(const QRgb* pixels, int count, std::uint64_t& red, std::uint64_t& green, std::uint64_t& blue) {
  const Lanes mask = {0x00FF00FF, 0x00FF00FF, 0x00FF00FF, 0x00FF00FF};
  int x = 0;
  while (count - x >= 4) {
    Lanes redBlue = {}, greenAlpha = {};
    for (int step = 0; step < 256 && count - x >= 4; ++step, x += 4) {
      Lanes four;
      std::memcpy(&four, pixels + x, sizeof four);
      redBlue += four & mask;
      greenAlpha += (four >> 8) & mask;
    }
    for (int lane = 0; lane < 4; ++lane) {
      blue += redBlue[lane] & 0xFFFF;
      red += redBlue[lane] >> 16;
      green += greenAlpha[lane] & 0xFFFF;
    }
  }
  for (; x < count; ++x) {
    red += (pixels[x] >> 16) & 0xFF;
    green += (pixels[x] >> 8) & 0xFF;
    blue += pixels[x] & 0xFF;
  }
}

}  // namespace

// Mean luma of each cell of a 4x4 grid over the picture, in integers over
// the pixels as they are: the printed means are exact. The weights apply to
// each cell's channel sums, which keeps the pass over a phone-sized picture
// far below the receiver's own work per frame.
nlohmann::json pixelGrid(const QImage& frame) {
  const QImage image = frame.format() == QImage::Format_RGB32 || frame.format() == QImage::Format_ARGB32
                           ? frame
                           : frame.convertToFormat(QImage::Format_RGB32);
  const int width = image.width(), height = image.height();
  std::uint64_t red[16] = {}, green[16] = {}, blue[16] = {};
  for (int row = 0; row < 4; ++row) {
    const int y0 = row * height / 4, y1 = (row + 1) * height / 4;
    for (int y = y0; y < y1; ++y) {
      const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
      for (int column = 0; column < 4; ++column) {
        const int x0 = column * width / 4, x1 = (column + 1) * width / 4;
        const int cell = row * 4 + column;
        addChannels(line + x0, x1 - x0, red[cell], green[cell], blue[cell]);
      }
    }
  }
  nlohmann::json cells = nlohmann::json::array();
  for (int cell = 0; cell < 16; ++cell) {
    const int row = cell / 4, column = cell % 4;
    const double count =
        double((row + 1) * height / 4 - row * height / 4) * double((column + 1) * width / 4 - column * width / 4);
    const std::uint64_t sum = 299 * red[cell] + 587 * green[cell] + 114 * blue[cell];
    cells.push_back(count > 0 ? std::round(double(sum) / 1000 / count * 100) / 100 : 0.0);
  }
  return cells;
}

}  // namespace velmora::tools
