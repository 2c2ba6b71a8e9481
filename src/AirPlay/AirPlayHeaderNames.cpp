/*
 * Lower-cases header names, using a locale-independent byte loop for pure ASCII and Qt's Unicode
 * conversion as soon as one byte is 0x80 or above.
 */
#include "AirPlay/AirPlayHeaderNames.h"

#include <QString>
#include <algorithm>

namespace velmora {

std::string lowercasedHeaderName(std::string_view name) {
  bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())).toLower().toStdString();
  }
  std::string lowered(name);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

}  // namespace velmora
