#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora::test {

// H.264 and HEVC streams made by the ffmpeg program (libx264, libx265) from
// its test pattern, read back with libavformat: the MP4 sample entry's
// decoder configuration record and each access unit as the MP4 stores it
// (NAL units behind 4-byte big-endian lengths), in decode order.
struct VideoStreamOptions {
  std::string codec = "h264";  // or "hevc"
  int width = 96;
  int height = 64;
  int frames = 6;
  int keyframeInterval = 3;
  std::string pixelFormat = "yuv420p";
  bool bFrames = false;           // reordering; otherwise zero-latency tuning without B-frames
  std::vector<std::string> extraArguments = {};  // e.g. "-color_range", "pc"
  // A lavfi filter graph to encode instead of the test pattern (its size is the caller's).
  std::string lavfiSource = {};
};

struct VideoStreamSample {
  std::vector<std::uint8_t> data;  // length-prefixed NAL units
  bool keyframe = false;
  std::int64_t ptsMilliseconds = 0;
};

struct VideoStream {
  std::filesystem::path mp4Path;
  std::vector<std::uint8_t> configurationRecord;  // avcC or hvcC
  std::vector<std::uint8_t> sampleEntry;          // the whole "avc1"/"hvc1" box of the MP4
  std::vector<VideoStreamSample> samples;
  int width = 0;
  int height = 0;
};

VideoStream makeVideoStream(const std::filesystem::path& directory, const VideoStreamOptions& options,
                            const std::string& name = "stream");

// The 4x4 grid of mean luma that the tools print as "pixels", row by row,
// from a reference BGRA picture.
std::vector<double> lumaGrid(const std::vector<std::uint8_t>& bgra, int width, int height);

// The pictures of a media file in display order as ffmpeg itself turns them
// into 32-bit BGRA.
std::vector<std::vector<std::uint8_t>> referenceFramesBGRA(const std::filesystem::path& file, int width, int height);

// NAL units to Annex B with 4-byte start codes.
std::vector<std::uint8_t> annexB(const std::vector<std::vector<std::uint8_t>>& units);
// NAL units behind 4-byte big-endian lengths, the form the decoder takes.
std::vector<std::uint8_t> lengthPrefixedUnits(const std::vector<std::vector<std::uint8_t>>& units);
// Length-prefixed NAL units to Annex B with 4-byte start codes.
std::vector<std::uint8_t> annexBFromLengthPrefixed(const std::vector<std::uint8_t>& sample);
std::vector<std::vector<std::uint8_t>> nalUnitsOfLengthPrefixed(const std::vector<std::uint8_t>& sample);

// The stream file tests/peers/airplay_phone.py sends: a 4-byte big-endian
// length and the configuration, then per access unit a keyframe byte, a
// 4-byte length and the unit.
void writeMirrorStreamFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& configuration,
                           const std::vector<VideoStreamSample>& samples);

// A stream made as makeVideoStream makes it, written as that file at
// DIRECTORY/NAME.stream; its path.
std::filesystem::path makeMirrorStreamFile(const std::filesystem::path& directory, const VideoStreamOptions& options,
                                           const std::string& name);

// ffprobe's count of decodable frames of a raw H.264 or HEVC Annex B file.
int ffprobeFrameCount(const std::filesystem::path& file, const std::string& format);

}  // namespace velmora::test
