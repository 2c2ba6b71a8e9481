#pragma once

#include <QWidget>
#include <string>

namespace velmora {

// A symbol centred on a square tile with 8-point corners; decoration only.
// Muted: the accent-coloured symbol on a faint plate. Accent: a white
// symbol on the accent colour.
class VelmoraSymbolTile : public QWidget {
 public:
  enum class Style { muted, accent };

  VelmoraSymbolTile(std::string symbol, int tileSize, int symbolSize, Style style, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::string symbol_;
  int symbolSize_;
  Style style_;
};

}  // namespace velmora
