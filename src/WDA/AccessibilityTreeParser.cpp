/*
 * Turns XML text into a tree of AccessibilityElement values. parse reads the tokens in one pass,
 * with elementStack_ holding the open elements; a closing tag moves the finished element into its
 * parent's children, or into rootElement_ when no parent is left. Both members are reset at the
 * start, so a parser can be used again.
 */
#include "WDA/AccessibilityTreeParser.h"

#include <locale.h>
#include <stdlib.h>

#include <QXmlStreamReader>
#include <cmath>

namespace velmora {

namespace {

locale_t cLocale() {
  // A fixed locale keeps the point as the decimal sign whatever the user's settings.
  static locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
  return locale;
}

std::optional<std::string> attribute(const QXmlStreamAttributes& attributes, const char* name) {
  for (const auto& a : attributes)
    if (a.qualifiedName() == QLatin1String(name)) return a.value().toString().toStdString();
  return std::nullopt;
}

AccessibilityElement elementFrom(const QXmlStreamReader& reader) {
  const auto attributes = reader.attributes();
  AccessibilityElement e;
  e.type = attribute(attributes, "type").value_or(reader.qualifiedName().toString().toStdString());
  e.identifier = attribute(attributes, "name");
  e.label = attribute(attributes, "label");
  // Only a missing label falls back to the name; one that is present but empty is kept.
  if (!e.label) e.label = e.identifier;
  e.value = attribute(attributes, "value");
  auto number = [&](const char* name) {
    return AccessibilityTreeParser::number(attribute(attributes, name).value_or("0"));
  };
  e.frame = {number("x"), number("y"), number("width"), number("height")};
  e.isEnabled = attribute(attributes, "enabled") == "true";
  e.isVisible = attribute(attributes, "visible") == "true";
  return e;
}

}  // namespace

double AccessibilityTreeParser::number(std::string_view text) {
  if (text.empty()) return 0;
  const unsigned char first = static_cast<unsigned char>(text.front());
  // strtod would skip leading white space, so such text is turned away first.
  if (first == ' ' || (first >= '\t' && first <= '\r') || first == '\0') return 0;
  const std::string copy(text);  // terminated, for strtod
  char* end = nullptr;
  const double value = strtod_l(copy.c_str(), &end, cLocale());
  // The whole text must be used up: "12.5" gives 12.5, but "12px" gives 0.
  if (end != copy.c_str() + copy.size()) return 0;
  return std::isfinite(value) ? value : 0;
}

std::optional<AccessibilityElement> AccessibilityTreeParser::parse(std::string_view xml) {
  elementStack_.clear();
  rootElement_.reset();
  QXmlStreamReader reader(QByteArray(xml.data(), static_cast<qsizetype>(xml.size())));
  reader.setNamespaceProcessing(false);
  std::size_t skippedDepth = 0;  // open elements below the depth limit
  while (!reader.atEnd()) {
    const auto token = reader.readNext();
    if (token == QXmlStreamReader::StartElement) {
      // Counting skipped tags keeps closing tags paired. With a limit of 2 and a, b, c nested, c
      // raises the count to 1 and its end returns it to 0, so the end of b still pops b.
      if (skippedDepth > 0 || elementStack_.size() >= maximumDepth) ++skippedDepth;
      else elementStack_.push_back(elementFrom(reader));
    } else if (token == QXmlStreamReader::EndElement) {
      if (skippedDepth > 0) {
        --skippedDepth;
        continue;
      }
      if (elementStack_.empty()) continue;
      AccessibilityElement element = std::move(elementStack_.back());
      elementStack_.pop_back();
      if (!elementStack_.empty()) elementStack_.back().children.push_back(std::move(element));
      else rootElement_ = std::move(element);
    }
  }
  // Empty when the input breaks off or is malformed before the root closes.
  return rootElement_;
}

}  // namespace velmora
