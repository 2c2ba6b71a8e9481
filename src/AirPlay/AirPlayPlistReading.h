#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Storage/PlistValue.h"

namespace velmora {

// How the receiver session reads numbers, Booleans and shapes out of the
// property lists a sender posts.
namespace AirPlayPlistReading {

// An integer as it is, a real truncated toward zero, a Boolean as 1 or 0;
// nothing for any other kind, an absent value, or a real that is not a
// finite number inside the 64-bit range.
std::optional<std::int64_t> integerValue(const PlistValue* value);
// A Boolean, or a number that is not zero; nothing otherwise.
std::optional<bool> boolValue(const PlistValue* value);
// The short type name a log line gives a value: "Array", "String", ...
std::string typeName(const PlistValue& value);
std::vector<std::string> sortedKeys(const PlistValue::Dictionary& dictionary);
std::string joined(const std::vector<std::string>& parts, std::string_view separator);

}  // namespace AirPlayPlistReading

}  // namespace velmora
