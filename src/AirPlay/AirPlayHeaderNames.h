#pragma once

#include <string>
#include <string_view>

namespace velmora {

// Header names on the control channel compare ignoring case. Names are
// UTF-8; non-ASCII letters lower-case by Unicode rules.
std::string lowercasedHeaderName(std::string_view name);

}  // namespace velmora
