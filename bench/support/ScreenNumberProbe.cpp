/*
 * Draws picture numbers as coloured blocks through an ffmpeg filter chain and reads them back from
 * the X server's root window. calibrate finds the blocks in an area and stores where the middle of
 * each cell lies; read then fetches just one pixel row per row of cells and checks the blocks
 * before it returns a number. The stored positions hold only while the picture keeps its place and
 * size, so a moved window needs a new calibrate, which shows does for the window it is given.
 */
#include "support/ScreenNumberProbe.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace velmora::bench {
namespace {

enum class Block { one, zero, none };

// Pixels as the screen holds them: blue, green, red, unused.
Block classify(const std::uint8_t* p) {
  const int b = p[0], g = p[1], r = p[2];
  // The gap between 110 and 150 leaves washed-out edge pixels as none, and grey never passes,
  // since its three channels are about equal.
  if (g > 150 && r < 110 && b < 110) return Block::one;
  if (r > 150 && b > 150 && g < 110) return Block::zero;
  return Block::none;
}

struct Free {
  void operator()(void* p) const { std::free(p); }
};

}  // namespace

std::string numberedPictureFilters(int width, int height) {
  std::string chain = "hue=s=0";
  const double cellW = double(width) / kNumberColumns, cellH = double(height) / kNumberRows;
  for (int cell = 0; cell < kNumberColumns * kNumberRows; ++cell) {
    const int c = cell % kNumberColumns, r = cell / kNumberColumns;
    const std::string box = ":x=" + std::to_string(int(cellW * (c + kNumberBlockInset))) +
                            ":y=" + std::to_string(int(cellH * (r + kNumberBlockInset))) +
                            ":w=" + std::to_string(int(cellW * (1 - 2 * kNumberBlockInset))) +
                            ":h=" + std::to_string(int(cellH * (1 - 2 * kNumberBlockInset))) + ":t=fill";
    chain += ",drawbox=color=0xFF00FF" + box;
    // The cell is magenta by now and turns green in the frames where its expression is not 0. In
    // frame 5, cells 0 and 2 turn green for the bits worth 1 and 4, while their complements, cells
    // 11 and 13, stay magenta. Cell 22 is green in every frame, and cell 23 has no expression and
    // so stays magenta.
    std::string when;
    if (cell < kNumberBits) when = "mod(floor(n/" + std::to_string(1 << cell) + ")\\,2)";
    else if (cell < 2 * kNumberBits) when = "1-mod(floor(n/" + std::to_string(1 << (cell - kNumberBits)) + ")\\,2)";
    else if (cell == 2 * kNumberBits) when = "1";
    if (!when.empty()) chain += ",drawbox=color=0x00FF00" + box + ":enable='" + when + "'";
  }
  return chain;
}

ScreenNumberProbe::ScreenNumberProbe() {
  int screen = 0;
  connection_ = xcb_connect(nullptr, &screen);
  if (xcb_connection_has_error(connection_)) {
    // xcb_connect returns an object even on failure, and it still has to be disconnected; null
    // then marks the probe as not connected.
    xcb_disconnect(connection_);
    connection_ = nullptr;
    return;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
  for (int i = 0; i < screen; ++i) xcb_screen_next(&it);
  root_ = it.data->root;
}

ScreenNumberProbe::~ScreenNumberProbe() {
  if (connection_) xcb_disconnect(connection_);
}

std::optional<QRect> ScreenNumberProbe::windowRect(std::uint32_t window) {
  std::unique_ptr<xcb_get_geometry_reply_t, Free> geometry(
      xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr));
  // The geometry's own x and y are relative to the parent window, so the window's origin is
  // translated to the root instead.
  std::unique_ptr<xcb_translate_coordinates_reply_t, Free> at(xcb_translate_coordinates_reply(
      connection_, xcb_translate_coordinates(connection_, window, root_, 0, 0), nullptr));
  if (!geometry || !at) return std::nullopt;
  return QRect(at->dst_x, at->dst_y, geometry->width, geometry->height);
}

bool ScreenNumberProbe::calibrate(QRect area) {
  std::unique_ptr<xcb_get_image_reply_t, Free> image(
      xcb_get_image_reply(connection_,
                          xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, area.x(), area.y(), area.width(),
                                        area.height(), ~0u),
                          nullptr));
  if (!image) return false;
  const std::uint8_t* pixels = xcb_get_image_data(image.get());
  const int length = xcb_get_image_data_length(image.get());
  if (length < area.width() * area.height() * 4) return false;
  // The blocks' extent: rows and columns that cross enough block pixels.
  std::vector<int> perRow(area.height()), perColumn(area.width());
  for (int y = 0; y < area.height(); ++y)
    for (int x = 0; x < area.width(); ++x)
      if (classify(pixels + (std::size_t(y) * area.width() + x) * 4) != Block::none) ++perRow[y], ++perColumn[x];
  auto extent = [](const std::vector<int>& counts, int least) -> std::pair<int, int> {
    int first = -1, last = -1;
    for (int i = 0; i < int(counts.size()); ++i)
      if (counts[i] >= least) {
        if (first < 0) first = i;
        last = i;
      }
    return {first, last};
  };
  // Every cell is filled in one colour or the other, so the extent does not depend on the number
  // shown. Asking for 8 block pixels keeps a few stray ones from stretching it.
  const auto [top, bottom] = extent(perRow, 8);
  const auto [left, right] = extent(perColumn, 8);
  if (top < 0 || left < 0 || bottom - top < 60 || right - left < 40) return false;
  // The extent lacks the inset at both outer edges and so spans 3.7 cells across, not 4. If it is
  // 361 pixels wide, a cell is about 97.6 and the middles fall at 34, 131, 229 and 326.
  const double cellW = (right - left + 1) / (kNumberColumns - 2 * kNumberBlockInset);
  const double cellH = (bottom - top + 1) / (kNumberRows - 2 * kNumberBlockInset);
  rowLeft_ = area.x() + left;
  rowWidth_ = right - left + 1;
  cellXs_.clear();
  rowYs_.clear();
  for (int c = 0; c < kNumberColumns; ++c) cellXs_.push_back(int((c + 0.5 - kNumberBlockInset) * cellW));
  for (int r = 0; r < kNumberRows; ++r) rowYs_.push_back(area.y() + top + int((r + 0.5 - kNumberBlockInset) * cellH));
  return read().has_value();
}

std::optional<int> ScreenNumberProbe::read() {
  if (rowYs_.empty()) return std::nullopt;
  // One request per row of cells, all sent before the first reply is read.
  std::vector<xcb_get_image_cookie_t> cookies;
  for (int y : rowYs_)
    cookies.push_back(xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, rowLeft_, y, rowWidth_, 1, ~0u));
  Block blocks[kNumberColumns * kNumberRows];
  bool whole = true;
  for (int r = 0; r < kNumberRows; ++r) {
    std::unique_ptr<xcb_get_image_reply_t, Free> row(xcb_get_image_reply(connection_, cookies[r], nullptr));
    if (!row || xcb_get_image_data_length(row.get()) < rowWidth_ * 4) {
      whole = false;
      // The remaining replies are still collected, as xcb would otherwise keep them queued.
      continue;
    }
    const std::uint8_t* pixels = xcb_get_image_data(row.get());
    for (int c = 0; c < kNumberColumns; ++c) blocks[r * kNumberColumns + c] = classify(pixels + cellXs_[c] * 4);
  }
  if (!whole) return std::nullopt;
  if (blocks[2 * kNumberBits] != Block::one || blocks[2 * kNumberBits + 1] != Block::zero) return std::nullopt;
  int number = 0;
  for (int bit = 0; bit < kNumberBits; ++bit) {
    // Cells taken from two pictures give themselves away: on a change from 4 to 5, a green bit 0
    // from 5 with a green complement from 4 is an equal pair and yields no number.
    const Block value = blocks[bit], complement = blocks[kNumberBits + bit];
    if (value == Block::none || complement == Block::none || value == complement) return std::nullopt;
    if (value == Block::one) number |= 1 << bit;
  }
  return number;
}

bool ScreenNumberProbe::shows(std::uint32_t window, int number) {
  const std::optional<QRect> rect = windowRect(window);
  return rect && calibrate(*rect) && read() == number;
}

}  // namespace velmora::bench
