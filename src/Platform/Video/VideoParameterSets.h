#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "Platform/Core/Bytes.h"

namespace velmora {

// What a decoder needs to know of a stream before its first picture: the
// size of the coded picture and the window of it that is meant to be shown.
struct VideoPictureGeometry {
  int codedWidth = 0;
  int codedHeight = 0;
  int cropLeft = 0;
  int cropRight = 0;
  int cropTop = 0;
  int cropBottom = 0;
  int bitDepthLuma = 8;
  int chromaFormat = 1;  // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4

  int width() const { return codedWidth - cropLeft - cropRight; }
  int height() const { return codedHeight - cropTop - cropBottom; }
  bool operator==(const VideoPictureGeometry&) const = default;
};

// Readers of H.264 and HEVC parameter sets, each given one whole NAL unit
// (header bytes included, no start code or length). libavcodec accepts
// parameter sets that no decoder could use, so these check them first and
// say what is wrong.
namespace VideoParameterSets {

// The NAL unit payload with emulation-prevention bytes (00 00 03) removed.
Bytes rbspFromNALUnit(ByteSpan nal, std::size_t headerBytes);

std::expected<VideoPictureGeometry, std::string> parseH264SPS(ByteSpan nal);
std::expected<void, std::string> checkH264PPS(ByteSpan nal);

std::expected<void, std::string> checkHEVCVPS(ByteSpan nal);
std::expected<VideoPictureGeometry, std::string> parseHEVCSPS(ByteSpan nal);
std::expected<void, std::string> checkHEVCPPS(ByteSpan nal);

// Whether the coded picture fits a display of `width` x `height`, turned
// either way, with a quarter's margin for coding alignment. What a sender
// was offered bounds what a decoder allocates for it.
bool fitsDisplay(const VideoPictureGeometry& geometry, int width, int height);

}  // namespace VideoParameterSets

}  // namespace velmora
