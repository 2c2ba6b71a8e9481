#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

Bytes bytesFromString(std::string_view text);
std::string stringFromBytes(ByteSpan bytes);
std::string toHex(ByteSpan bytes, bool upperCase = false);
// Accepts an even number of hex digits in either case; anything else gives no value.
std::optional<Bytes> fromHex(std::string_view hex);
// Overwrites the buffer so that key material does not linger in freed memory.
void secureWipe(Bytes& bytes);
bool isValidUtf8(std::string_view text);
// The text with each byte sequence that is not UTF-8 replaced by U+FFFD.
std::string repairedUtf8(std::string_view text);
Bytes concat(std::initializer_list<ByteSpan> parts);

}  // namespace velmora
