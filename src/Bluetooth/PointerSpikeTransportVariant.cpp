/*
 * Turns a transport label into one of two pointer variants, and a variant back into its canonical
 * label. Surrounding blanks and letter case do not matter, and an unrecognised or empty label
 * gives relativeClosedLoop.
 */
#include "Bluetooth/PointerSpikeTransportVariant.h"

#include <algorithm>
#include <string>

namespace velmora {

PointerSpikeTransportVariant pointerSpikeTransportVariant(std::string_view label) {
  constexpr std::string_view blank = " \t\n\r\v\f";
  const auto first = label.find_first_not_of(blank);
  // An all-blank label must be caught here, since substr would throw for a start of npos.
  std::string text = first == std::string_view::npos
                         ? std::string()
                         : std::string(label.substr(first, label.find_last_not_of(blank) - first + 1));
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text == "ABS-MOUSE" || text == "ABS" || text == "ABSOLUTE" ? PointerSpikeTransportVariant::absoluteMouse
                                                                    : PointerSpikeTransportVariant::relativeClosedLoop;
}

std::string_view canonicalLabel(PointerSpikeTransportVariant variant) {
  return variant == PointerSpikeTransportVariant::absoluteMouse ? "ABS-MOUSE" : "REL-CL";
}

}  // namespace velmora
