/*
 * Splits and cleans the text bodies and header values of AirPlay requests, and converts decimals
 * without regard to the locale. Assignments are built on the line splitter, which in turn relies
 * on the shared trimming, so names and values arrive without surrounding white space. Nothing here
 * keeps state between calls.
 */
#include "AirPlay/AirPlayTextParameters.h"

#include <QList>
#include <QString>
#include <charconv>

namespace velmora::AirPlayTextParameters {

std::string trimmed(std::string_view text) {
  // Qt decodes the bytes as UTF-8 and replaces invalid sequences, so such input does not come back
  // byte for byte.
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed().toStdString();
}

std::optional<std::string> normalizedContentType(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  std::string_view rest = *header;
  // Takes the first piece between semicolons that is not empty, so ";;Text/Plain; charset=x" gives
  // "text/plain". A piece of spaces counts as present and gives an empty string.
  while (!rest.empty()) {
    std::size_t end = rest.find(';');
    std::string_view piece = rest.substr(0, end);
    if (!piece.empty()) {
      return QString::fromUtf8(piece.data(), static_cast<qsizetype>(piece.size())).trimmed().toLower().toStdString();
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::vector<std::string> parameterLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find("\r\n", start);
    std::string line =
        trimmed(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!line.empty()) lines.push_back(std::move(line));
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  return lines;
}

std::vector<Assignment> parameterAssignments(std::string_view text,
                                             const std::function<void(const std::string&)>& onMalformedLine) {
  std::vector<Assignment> assignments;
  for (const std::string& line : parameterLines(text)) {
    // Only the first colon separates, so "time: 1:2" becomes the name "time" and the value "1:2".
    std::size_t colon = line.find(':');
    std::string name = colon == std::string::npos ? std::string() : trimmed(std::string_view(line).substr(0, colon));
    // A line without a colon or without a name goes to the callback and is left out, and reading
    // goes on. An empty value is accepted.
    if (name.empty()) {
      if (onMalformedLine) onMalformedLine(line);
      continue;
    }
    assignments.push_back({std::move(name), trimmed(std::string_view(line).substr(colon + 1))});
  }
  return assignments;
}

std::string rawPreview(std::string_view text) {
  QString escaped;
  for (char32_t c : QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toUcs4()) {
    if (c == '\r') escaped += QStringLiteral("\\r");
    else if (c == '\n') escaped += QStringLiteral("\\n");
    else escaped += QString::fromUcs4(&c, 1);
  }
  auto codePoints = escaped.toUcs4();
  // The cut comes after the escaping, so an escaped line break uses two of the 120 places.
  if (codePoints.size() > 120)
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(codePoints.constData()), 120).toStdString() +
           "...<truncated>";
  return escaped.toStdString();
}

std::optional<double> parseDecimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // std::from_chars takes a minus but no plus, so the plus is removed by hand. Without this
    // check "+-5" would then be read as -5.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // Requiring the end of the text refuses trailing characters such as "1.5x", and an out-of-range
  // number is refused through the error.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string formatDecimal(double value) {
  // The longest finite double needs 317 characters here: a sign, 309 digits, the point and six
  // decimals.
  char buffer[512];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
  if (error != std::errc()) return "nan";
  return std::string(buffer, end);
}

}  // namespace velmora::AirPlayTextParameters
