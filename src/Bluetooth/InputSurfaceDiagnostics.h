#pragma once

#include <QRectF>
#include <QSizeF>
#include <string>

namespace velmora {

// Text forms of numbers, sizes and rectangles in the input side's logs.
struct InputSurfaceDiagnostics {
  // "nan", "+inf", "-inf", "intMax+" (>= 2^63), "intMin-" (<= -2^63), else
  // truncated toward zero: 12.9 reads 12, -0.7 reads 0.
  static std::string intString(double value);
  // (x,y,width,height), each through intString.
  static std::string rectString(const QRectF& rect);
  // "invalid" unless both sides are finite and > 0; "square" within 0.5;
  // "landscape" when wider; else "portrait".
  static std::string orientationString(const QSizeF& size);
  static bool isFinite(const QRectF& rect);
  // (x,y) through intString.
  static std::string pairString(double x, double y);
};

}  // namespace velmora
