// Reads frame numbers off the screen: pictures that carry their number as
// large coloured blocks (see numberedPictureFilters), read from the X
// server's own pixels of a window, as often as every millisecond.
#pragma once

#include <xcb/xcb.h>

#include <QRect>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::bench {

// The blocks: a grid of 4 x 6 cells over the whole picture, each filled in
// its middle (70% of either side). The first 11 cells are the number's bits
// (green for one, magenta for zero), the next 11 their complements, then one
// green and one magenta cell; a picture read half old, half new fails the
// complement check.
constexpr int kNumberColumns = 4, kNumberRows = 6, kNumberBits = 11;
constexpr double kNumberBlockInset = 0.15;

// The ffmpeg filter chain that draws the blocks of frame `n` over a grey copy
// of the source, for a picture of width x height.
std::string numberedPictureFilters(int width, int height);

class ScreenNumberProbe {
 public:
  using Clock = std::chrono::steady_clock;

  ScreenNumberProbe();  // DISPLAY's screen
  ~ScreenNumberProbe();
  ScreenNumberProbe(const ScreenNumberProbe&) = delete;
  ScreenNumberProbe& operator=(const ScreenNumberProbe&) = delete;

  bool connected() const { return connection_ != nullptr; }
  // The window's rectangle on the screen.
  std::optional<QRect> windowRect(std::uint32_t window);
  // Finds the blocks inside `area` of the screen; false while no numbered
  // picture is shown there.
  bool calibrate(QRect area);
  // The number the screen shows now, if a whole numbered picture is there.
  std::optional<int> read();
  // Whether `window` shows picture `number` now, found afresh in the window.
  bool shows(std::uint32_t window, int number);

 private:
  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = 0;
  int rowLeft_ = 0, rowWidth_ = 0;
  std::vector<int> rowYs_;      // a screen row through each row of cells
  std::vector<int> cellXs_;     // the cells' middles, relative to rowLeft_
};

}  // namespace velmora::bench
