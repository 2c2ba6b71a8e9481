#pragma once

#include <QImage>
#include <nlohmann/json.hpp>

namespace velmora::tools {

// The "pixels" of a tool's frame event: the mean luma (0 to 255, two
// decimals) of a 4x4 grid of cells over the picture, row by row.
nlohmann::json pixelGrid(const QImage& frame);

}  // namespace velmora::tools
