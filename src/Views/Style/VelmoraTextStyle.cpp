/*
 * Looks a style up in a constant table and builds fonts from the row's pixel size and weight. Both
 * textStyleFont overloads end in systemFont, which copies the base font and changes only size and
 * weight, so family, italics and the like carry over.
 */
#include "Views/Style/VelmoraTextStyle.h"

#include <array>

namespace velmora {

namespace {

// The length is fixed: a twelfth row would not compile, while a removed one would leave a
// zero-filled row at the end.
constexpr std::array<VelmoraTextStyleMetrics, 11> table{{
    {VelmoraTextStyle::largeTitle, "largeTitle", 26, QFont::Normal},
    {VelmoraTextStyle::title, "title", 22, QFont::Normal},
    {VelmoraTextStyle::title2, "title2", 17, QFont::Normal},
    {VelmoraTextStyle::title3, "title3", 15, QFont::Normal},
    {VelmoraTextStyle::headline, "headline", 13, QFont::Bold},
    {VelmoraTextStyle::body, "body", 13, QFont::Normal},
    {VelmoraTextStyle::callout, "callout", 12, QFont::Normal},
    {VelmoraTextStyle::subheadline, "subheadline", 11, QFont::Normal},
    {VelmoraTextStyle::footnote, "footnote", 10, QFont::Normal},
    {VelmoraTextStyle::caption, "caption", 10, QFont::Normal},
    {VelmoraTextStyle::caption2, "caption2", 9, QFont::Normal},
}};

}  // namespace

const VelmoraTextStyleMetrics& textStyleMetrics(VelmoraTextStyle style) {
  for (const auto& row : table)
    if (row.style == style) return row;
  // Index 5 is the body row, so a style without a row gets 13 pixels at normal weight; reordering
  // the table changes this fallback.
  return table[5];
}

QFont systemFont(int pixelSize, QFont::Weight weight, const QFont& base) {
  QFont font = base;
  font.setPixelSize(pixelSize);
  font.setWeight(weight);
  return font;
}

QFont monospacedFont(QFont font) {
  font.setFamily("monospace");
  font.setStyleHint(QFont::Monospace);
  return font;
}

QFont textStyleFont(VelmoraTextStyle style, const QFont& base) {
  const auto& row = textStyleMetrics(style);
  return systemFont(row.pixelSize, row.weight, base);
}

QFont textStyleFont(VelmoraTextStyle style, QFont::Weight weight, const QFont& base) {
  return systemFont(textStyleMetrics(style).pixelSize, weight, base);
}

}  // namespace velmora
