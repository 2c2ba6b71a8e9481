#pragma once

#include <QCoreApplication>
#include <QPointF>
#include <QString>
#include <QTextBoundaryFinder>
#include <QThread>
#include <cmath>
#include <functional>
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
template <typename... A>
std::string F(LogFormat<A...> format, const A&... args) {
  return formatLogMessage(format, args...);
}
// Two upper-case hex digits, as report bytes and key codes are logged.
inline std::string hex2(unsigned value) { return F("%02X", value); }
inline std::string trimmed(std::string_view text) {
  constexpr std::string_view blank = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(blank);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(blank) - first + 1));
}
// ["a", "b"], as the pairing log lines list addresses.
inline std::string quotedList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", \"" : "\"") + items[i] + "\"";
  return out + "]";
}
// The link and its panel live on the main thread: off it, work is posted there.
inline bool onMainThread() {
  auto* app = QCoreApplication::instance();
  return !app || QThread::currentThread() == app->thread();
}

}  // namespace velmora::hidlog
