#include "WDA/WDAText.h"

#include <QString>
#include <QTextBoundaryFinder>
#include <cmath>

namespace velmora {

std::vector<std::string> WDAText::characters(std::string_view text) {
  QString string = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  std::vector<std::string> out;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, string);
  qsizetype start = 0;
  // Qt 6.4 can split a flag (a pair of regional indicators) that follows a
  // joined emoji; lone indicators are paired again here.
  auto isLoneIndicator = [](const QString& s) {
    return s.size() == 2 && s[0].isHighSurrogate() && QChar::surrogateToUcs4(s[0], s[1]) >= 0x1F1E6 &&
           QChar::surrogateToUcs4(s[0], s[1]) <= 0x1F1FF;
  };
  bool openIndicator = false;
  while (finder.toNextBoundary() != -1) {
    qsizetype end = finder.position();
    if (end > start) {
      QString cluster = string.mid(start, end - start);
      if (openIndicator && isLoneIndicator(cluster)) {
        out.back() += cluster.toStdString();
        openIndicator = false;
      } else {
        openIndicator = isLoneIndicator(cluster);
        out.push_back(cluster.toStdString());
      }
    }
    start = end;
  }
  return out;
}

bool WDAText::allNumbersFinite(const nlohmann::ordered_json& value) {
  // Bodies are small maps built here, a few levels deep.
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (value.is_structured())
    for (const auto& element : value)
      if (!allNumbersFinite(element)) return false;
  return true;
}

}  // namespace velmora
