#pragma once

#include <string>

namespace velmora {

// A status colour by name; the views map it onto their palette so that the
// model stays free of widgets and appearances.
enum class EasyNamedColor { secondary, blue, indigo, cyan, green, orange, red };

std::string toString(EasyNamedColor color);

}  // namespace velmora
