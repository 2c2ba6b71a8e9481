#pragma once

namespace velmora {

// The home page's width rules, in points.
struct VelmoraHomeLayout {
  static constexpr double compactBelowWidth = 860;
  static constexpr double sidebarWidth = 260;
  static constexpr double gridMinimumColumnWidth = 260;
  static constexpr double gridSpacing = 14;
  static constexpr double actionRowInset = 12;
  // Icon tile 36, spacing 12, spacing 12, spacer 10, spacing 12, button 92 + 2 x 12.
  static constexpr double actionRowWideFixedWidth = 198;

  // Strictly below 860 points: one column under a compact header.
  static bool isCompact(double width) { return width < compactBelowWidth; }
  // The most columns of at least 260 points, 14 apart, that fit; at least one.
  static int gridColumnCount(double width);
  // Whether a row's wide form fits a card `rowWidth` wide, given the
  // one-line widths of its title and subtitle.
  static bool actionRowFitsWide(double rowWidth, double titleWidth, double subtitleWidth);
};

}  // namespace velmora
