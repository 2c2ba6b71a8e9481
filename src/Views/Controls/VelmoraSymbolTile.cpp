/*
 * Fills a rounded square and passes a centred rectangle to the symbol painter, reading both
 * colours from the palette at each paint. The tile's size is fixed at construction.
 */
#include "Views/Controls/VelmoraSymbolTile.h"

#include <QPainter>
#include <QPainterPath>

#include "Views/Home/QVMUI.h"
#include "Views/Style/VelmoraAccessibility.h"
#include "Views/Style/VelmoraSymbols.h"

namespace velmora {

VelmoraSymbolTile::VelmoraSymbolTile(std::string symbol, int tileSize, int symbolSize, Style style, QWidget* parent)
    : QWidget(parent), symbol_(std::move(symbol)), symbolSize_(symbolSize), style_(style) {
  setFixedSize(tileSize, tileSize);
  VelmoraAccessibility::hide(this);
}

void VelmoraSymbolTile::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), 8, 8);
  const bool accent = style_ == Style::accent;
  painter.fillPath(path, accent ? QVMUI::accent(palette()) : QVMUI::mutedPanel(palette()));
  // Dividing by 2.0 keeps half pixels: a symbol of 15 on a tile of 32 starts at 8.5, not 8.
  const QRectF glyph((width() - symbolSize_) / 2.0, (height() - symbolSize_) / 2.0, symbolSize_, symbolSize_);
  VelmoraSymbols::paint(painter, glyph, symbol_, accent ? QColor(Qt::white) : QVMUI::accent(palette()));
}

}  // namespace velmora
