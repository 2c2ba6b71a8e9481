/*
 * Reads a transport label, with blanks at either end and letters in any case, into one of two
 * variants, and gives each variant a canonical spelling that reads back to the same variant.
 */
#include "Bluetooth/PointerTransportVariant.h"

#include <algorithm>
#include <string>

namespace velmora {

PointerTransportVariant pointerTransportVariant(std::string_view label) {
  constexpr std::string_view blank = " \t\n\r\v\f";
  const auto first = label.find_first_not_of(blank);
  std::string text = first == std::string_view::npos
                         ? std::string()
                         : std::string(label.substr(first, label.find_last_not_of(blank) - first + 1));
  // toupper is undefined for negative char values, hence the unsigned char parameter; " abs" is
  // trimmed to "abs" and compared as "ABS".
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text == "ABS-MOUSE" || text == "ABS" || text == "ABSOLUTE" ? PointerTransportVariant::absoluteMouse
                                                                    : PointerTransportVariant::relativeClosedLoop;
}

std::string_view canonicalLabel(PointerTransportVariant variant) {
  return variant == PointerTransportVariant::absoluteMouse ? "ABS-MOUSE" : "REL-CL";
}

}  // namespace velmora
