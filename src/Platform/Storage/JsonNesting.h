#pragma once

#include <string_view>

namespace velmora {

// Whether the JSON text nests arrays and objects no deeper than `limit`,
// found in one pass over the text before a parser builds a tree from it.
// Brackets inside strings do not count; the text need not be valid.
bool jsonNestsWithin(std::string_view text, int limit);

}  // namespace velmora
