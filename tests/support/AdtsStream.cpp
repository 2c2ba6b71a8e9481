/*
 * Cuts an ADTS stream into its AAC payloads by following the frame lengths, and stops at the first
 * bad or cut-off frame, keeping the units before it.
 */
#include "support/AdtsStream.h"

namespace velmora::test {

std::vector<Bytes> adtsUnits(const std::string& stream) {
  std::vector<Bytes> units;
  std::size_t at = 0;
  while (at + 7 <= stream.size()) {
    auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(stream[at + i]); };
    if (b(0) != 0xFF || (b(1) & 0xF0) != 0xF0) break;
    std::size_t headerLength = (b(1) & 1) ? 7 : 9;
    // Thirteen bits that count the header too: bytes 0x80, 0x2E, 0x7F give 368 + 3 = 371, so 364
    // after a 7-byte header.
    std::size_t frameLength = (std::size_t{b(3)} & 3) << 11 | std::size_t{b(4)} << 3 | b(5) >> 5;
    if (frameLength < headerLength || at + frameLength > stream.size()) break;
    units.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at + headerLength),
                       stream.begin() + static_cast<std::ptrdiff_t>(at + frameLength));
    at += frameLength;
  }
  return units;
}

}  // namespace velmora::test
