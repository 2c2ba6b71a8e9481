#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "Platform/Core/Bytes.h"
#include "Platform/Storage/PlistValue.h"

namespace velmora {

// The one way into a property list that a sender posted. Before the plist
// library sees the bytes, a bounded check without recursion walks the
// binary form's trailer, offset table and object references (or the XML
// form's element nesting) and refuses a list nested deeper than
// `maximumDepth` containers, one with a reference cycle, or one that
// expands to more objects than its body has bytes: an honest writer spends
// at least a byte on every object it places. What passes is small and
// shallow enough for the library and the conversion to our values.
namespace AirPlayPeerPlist {

inline constexpr std::size_t maximumDepth = 10;

// Why the body is refused; nothing when it is fit to parse.
std::expected<void, std::string> check(ByteSpan body);

// The check, then the parse; a refusal or parse failure as its text.
std::expected<PlistValue, std::string> parse(ByteSpan body);

}  // namespace AirPlayPeerPlist

}  // namespace velmora
