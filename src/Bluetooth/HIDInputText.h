#pragma once

#include <QCoreApplication>
#include <QPointF>
#include <QString>
#include <QTextBoundaryFinder>
#include <QThread>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "Bluetooth/InputSurfaceDiagnostics.h"
#include "Utilities/LogFormat.h"

namespace velmora::hidlog {

// Texts of the input side's log lines and commands.

// "(x,y)" in whole numbers, as the input side's log lines write points.
inline std::string point(QPointF p) { return InputSurfaceDiagnostics::pairString(p.x(), p.y()); }
inline std::string point(const std::optional<QPointF>& p, const char* absent) {
  return p ? point(*p) : std::string(absent);
}
inline std::string flag(bool value) { return value ? "true" : "false"; }
inline bool isFinite(QPointF p) { return std::isfinite(p.x()) && std::isfinite(p.y()); }
// The characters of a text as the user sees them: one per grapheme.
inline std::vector<std::u32string> userCharacters(const std::string& text) {
  const QString typed = QString::fromStdString(text);
  std::vector<std::u32string> characters;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, typed);
  for (qsizetype start = 0, end; (end = finder.toNextBoundary()) > 0; start = end)
    characters.push_back(typed.mid(start, end - start).toStdU32String());
  return characters;
}
inline std::string F(std::string_view format, std::initializer_list<LogArg> args) { return formatLogMessage(format, args); }
// The link and its panel live on the main thread: off it, work is posted there.
inline bool onMainThread() {
  auto* app = QCoreApplication::instance();
  return !app || QThread::currentThread() == app->thread();
}

}  // namespace velmora::hidlog
