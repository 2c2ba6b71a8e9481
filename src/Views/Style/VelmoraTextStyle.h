#pragma once

#include <QFont>
#include <string_view>

namespace velmora {

// The named text styles of every page, from one table of sizes. A point is
// a device-independent pixel, so sizes are pixel sizes: layouts measured in
// points and text measured by QFontMetrics agree at every scale factor.
enum class VelmoraTextStyle {
  largeTitle,
  title,
  title2,
  title3,
  headline,
  body,
  callout,
  subheadline,
  footnote,
  caption,
  caption2
};

struct VelmoraTextStyleMetrics {
  VelmoraTextStyle style;
  std::string_view name;
  int pixelSize;
  QFont::Weight weight;  // the style's own weight; callers may ask for another
};

const VelmoraTextStyleMetrics& textStyleMetrics(VelmoraTextStyle style);
// `base`'s family at the style's size and weight.
QFont textStyleFont(VelmoraTextStyle style, const QFont& base = QFont());
QFont textStyleFont(VelmoraTextStyle style, QFont::Weight weight, const QFont& base = QFont());
// A font of `pixelSize` points with `weight` (the system font at a given size).
QFont systemFont(int pixelSize, QFont::Weight weight, const QFont& base = QFont());
// `font` in the system's monospaced family, size and weight kept.
QFont monospacedFont(QFont font);

}  // namespace velmora
