#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Platform/Storage/PlistValue.h"

namespace velmora {

// A stream's "streamConnectionID" as one decimal text, whether the sender
// wrote it as a number or as text.
namespace AirPlayStreamConnectionID {

// A number as the decimal text of its value taken as an unsigned 64-bit
// integer (a negative one as its two's complement, a real truncated toward
// zero, a Boolean as 1 or 0); text through normalizedStringFromText.
std::optional<std::string> normalizedString(const PlistValue* value);
// Trimmed; an unsigned 64-bit decimal (optional "+", "-0" counts) in its
// canonical form; a negative decimal that fits 64 bits as its two's
// complement; anything else trimmed and unchanged; empty gives nothing.
std::optional<std::string> normalizedStringFromText(std::string_view text);
// "digits=N prefix=P suffix=S signed=B", or "nil".
std::string diagnosticPreview(const std::optional<std::string>& text);
// "nil", "String", "NSNumber" or the value's type name.
std::string valueKind(const PlistValue* value);

}  // namespace AirPlayStreamConnectionID

}  // namespace velmora
