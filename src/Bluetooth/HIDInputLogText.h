/*
 * Small helpers that turn points and flags into log text and check points for finite coordinates.
 */
#pragma once

#include <QPointF>
#include <cmath>
#include <optional>
#include <string>

#include "Bluetooth/InputSurfaceDiagnostics.h"
#include "Utilities/LogFormat.h"

namespace velmora::hidlog {

// "(x,y)" in whole numbers, as the input side's log lines write points.
inline std::string point(QPointF p) { return InputSurfaceDiagnostics::pairString(p.x(), p.y()); }
// The caller chooses the text for a missing point, such as "nil".
inline std::string point(const std::optional<QPointF>& p, const char* absent) {
  return p ? point(*p) : std::string(absent);
}
inline std::string flag(bool value) { return value ? "true" : "false"; }
// One NaN or infinite coordinate is enough to reject the point.
inline bool isFinite(QPointF p) { return std::isfinite(p.x()) && std::isfinite(p.y()); }
inline std::string F(std::string_view format, std::initializer_list<LogArg> args) { return formatLogMessage(format, args); }

}  // namespace velmora::hidlog
