/*
 * Makes small H.264 or HEVC test streams with ffmpeg and takes them apart into the pieces a
 * decoder test needs. makeVideoStream() encodes an MP4, cuts the codec configuration out of its
 * raw bytes and reads the samples with libavformat. The samples hold length-prefixed NAL units,
 * which the conversion functions turn into Annex B and back. Decoded BGRA frames and a coarse
 * brightness grid serve for comparing pictures, and makeMirrorStreamFile() chains encoding and
 * writing into one simple container file. Failed encodes throw std::runtime_error.
 */
#include "support/VideoStreams.h"

#include <stdexcept>

extern "C" {
#include <libavformat/avformat.h>
}

#include "support/TestSupport.h"

namespace velmora::test {

namespace {

// Returns the first box of this type with its header, or nothing. An MP4 box starts with a
// four-byte big-endian size, which counts itself, followed by the type: a type found at offset 104
// with size 50 yields bytes 100 to 149. The search is a plain byte search that does not walk the
// box tree.
std::vector<std::uint8_t> findBox(const std::string& file, const char* type) {
  std::size_t at = file.find(type);
  if (at == std::string::npos || at < 4) return {};
  // Going through an unsigned byte prevents sign extension, which would corrupt the size for bytes
  // of 0x80 and above.
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(file[i]); };
  std::size_t size = (std::size_t{b(at - 4)} << 24) | (b(at - 3) << 16) | (b(at - 2) << 8) | b(at - 1);
  if (at - 4 + size > file.size()) return {};
  return {file.begin() + static_cast<std::ptrdiff_t>(at - 4),
          file.begin() + static_cast<std::ptrdiff_t>(at - 4 + size)};
}

}  // namespace

VideoStream makeVideoStream(const std::filesystem::path& directory, const VideoStreamOptions& o,
                            const std::string& name) {
  VideoStream stream;
  stream.mp4Path = directory / (name + ".mp4");
  std::vector<std::string> args = {
      "ffmpeg",
      "-v",
      "error",
      "-y",
      "-f",
      "lavfi",
      "-i",
      !o.lavfiSource.empty() ? o.lavfiSource
                             : "testsrc2=size=" + std::to_string(o.width) + "x" + std::to_string(o.height) + ":rate=30",
      "-frames:v",
      std::to_string(o.frames),
      "-pix_fmt",
      o.pixelFormat};
  // Equal minimum and maximum intervals with scene-cut detection off put keyframes at predictable
  // places: an interval of 10 gives frames 0, 10, 20 and so on.
  std::string gop = std::to_string(o.keyframeInterval);
  if (o.codec == "hevc") {
    std::string params = "log-level=error:keyint=" + gop + ":min-keyint=" + gop + ":scenecut=0";
    params += o.bFrames ? ":bframes=2" : ":bframes=0";
    args.insert(args.end(), {"-c:v", "libx265", "-preset", "ultrafast"});
    if (!o.bFrames) args.insert(args.end(), {"-tune", "zerolatency"});
    // ffmpeg would otherwise tag HEVC in MP4 as hev1, and the search for the hvc1 sample entry
    // below would find nothing.
    args.insert(args.end(), {"-x265-params", params, "-tag:v", "hvc1"});
  } else {
    args.insert(args.end(), {"-c:v", "libx264", "-g", gop, "-keyint_min", gop, "-sc_threshold", "0"});
    if (o.bFrames) args.insert(args.end(), {"-preset", "medium", "-bf", "2", "-x264-params", "b-pyramid=none"});
    else
      args.insert(args.end(), {"-preset", "ultrafast", "-tune", "zerolatency", "-bf", "0", "-x264-params",
                               "sliced-threads=0:threads=1"});
  }
  // ffmpeg applies options to the output named after them, so the extra arguments must come before
  // the path.
  args.insert(args.end(), o.extraArguments.begin(), o.extraArguments.end());
  args.push_back(stream.mp4Path.string());
  auto made = runCommand(args);
  if (made.exitCode != 0) throw std::runtime_error("ffmpeg failed: " + made.err);

  std::string file = readFile(stream.mp4Path);
  stream.sampleEntry = findBox(file, o.codec == "hevc" ? "hvc1" : "avc1");
  auto record = findBox(file, o.codec == "hevc" ? "hvcC" : "avcC");
  // Drops the box header, four bytes of size and four of type, leaving the bare avcC or hvcC
  // record. If the box was not found, the record stays empty.
  if (record.size() > 8) stream.configurationRecord.assign(record.begin() + 8, record.end());

  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, stream.mp4Path.c_str(), nullptr, nullptr) < 0)
    throw std::runtime_error("libavformat cannot open the stream");
  avformat_find_stream_info(format, nullptr);
  AVStream* video = format->streams[0];
  stream.width = video->codecpar->width;
  stream.height = video->codecpar->height;
  AVPacket* packet = av_packet_alloc();
  while (av_read_frame(format, packet) >= 0) {
    VideoStreamSample sample;
    // The bytes are copied because av_packet_unref releases the packet's buffer before the next
    // read.
    sample.data.assign(packet->data, packet->data + packet->size);
    sample.keyframe = (packet->flags & AV_PKT_FLAG_KEY) != 0;
    // Packets come in decoding order, so with B-frames these times can go backwards from one
    // sample to the next. In a time base of 1/15360, a pts of 512 becomes 33 ms.
    sample.ptsMilliseconds = av_rescale_q(packet->pts, video->time_base, AVRational{1, 1000});
    stream.samples.push_back(std::move(sample));
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&format);
  return stream;
}

std::vector<std::vector<std::uint8_t>> referenceFramesBGRA(const std::filesystem::path& file, int width, int height) {
  TempDir dir("velmora-bgra");
  auto out = dir / "frames.bgra";
  auto made = runCommand(
      {"ffmpeg", "-v", "error", "-y", "-i", file.string(), "-f", "rawvideo", "-pix_fmt", "bgra", out.string()});
  if (made.exitCode != 0) throw std::runtime_error("ffmpeg failed: " + made.err);
  std::string raw = readFile(out);
  // Raw video has no header, so the frame size comes entirely from the caller: 64 by 48 pixels
  // make 12288 bytes. Width and height must be positive and match the video, since the loop
  // advances by this amount; an incomplete last frame is dropped.
  std::size_t frameBytes = static_cast<std::size_t>(width) * height * 4;
  std::vector<std::vector<std::uint8_t>> frames;
  for (std::size_t at = 0; at + frameBytes <= raw.size(); at += frameBytes)
    frames.emplace_back(raw.begin() + static_cast<std::ptrdiff_t>(at),
                        raw.begin() + static_cast<std::ptrdiff_t>(at + frameBytes));
  return frames;
}

// Reads a big-endian length, then that many bytes: 00 00 00 02 AA BB gives the single unit AA BB.
// A length that runs past the end stops the loop, and the units read before it are still returned.
std::vector<std::vector<std::uint8_t>> nalUnitsOfLengthPrefixed(const std::vector<std::uint8_t>& s) {
  std::vector<std::vector<std::uint8_t>> units;
  std::size_t at = 0;
  while (at + 4 <= s.size()) {
    std::size_t n = (std::size_t{s[at]} << 24) | (s[at + 1] << 16) | (s[at + 2] << 8) | s[at + 3];
    at += 4;
    if (at + n > s.size()) break;
    units.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(at), s.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  return units;
}

std::vector<std::uint8_t> annexB(const std::vector<std::vector<std::uint8_t>>& units) {
  std::vector<std::uint8_t> out;
  for (const auto& unit : units) {
    // Each unit gets the four-byte start code; its payload is copied unchanged.
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

std::vector<std::uint8_t> lengthPrefixedUnits(const std::vector<std::vector<std::uint8_t>>& units) {
  std::vector<std::uint8_t> out;
  for (const auto& unit : units) {
    const auto n = static_cast<std::uint32_t>(unit.size());
    // Writes the length most significant byte first, the form nalUnitsOfLengthPrefixed() reads:
    // 300 becomes 00 00 01 2C.
    out.insert(out.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

std::vector<std::uint8_t> annexBFromLengthPrefixed(const std::vector<std::uint8_t>& sample) {
  return annexB(nalUnitsOfLengthPrefixed(sample));
}

// Naming the format lets ffprobe read raw streams without guessing, and -count_frames makes it
// decode them instead of trusting a header. The output options leave a bare number for std::stoi,
// which throws if the text is not one.
int ffprobeFrameCount(const std::filesystem::path& file, const std::string& format) {
  auto r =
      runCommand({"ffprobe", "-v", "error", "-f", format, "-count_frames", "-select_streams", "v:0", "-show_entries",
                  "stream=nb_read_frames", "-of", "default=nokey=1:noprint_wrappers=1", file.string()});
  if (r.exitCode != 0) return -1;
  return std::stoi(r.out);
}

// The layout is a four-byte big-endian configuration length and the configuration, then for each
// sample a keyframe byte, a four-byte length and the data. A five-byte keyframe thus takes ten
// bytes, starting 01 00 00 00 05. Timestamps are not written.
void writeMirrorStreamFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& configuration,
                           const std::vector<VideoStreamSample>& samples) {
  auto appendUInt32 = [](std::string& out, std::size_t value) {
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((value >> shift) & 0xFF));
  };
  std::string out;
  appendUInt32(out, configuration.size());
  out.append(configuration.begin(), configuration.end());
  for (const auto& sample : samples) {
    out.push_back(sample.keyframe ? 1 : 0);
    appendUInt32(out, sample.data.size());
    out.append(sample.data.begin(), sample.data.end());
  }
  writeFile(path, out);
}

std::vector<double> lumaGrid(const std::vector<std::uint8_t>& bgra, int width, int height) {
  std::vector<double> cells;
  for (int row = 0; row < 4; ++row)
    for (int column = 0; column < 4; ++column) {
      double sum = 0;
      long count = 0;
      // Multiplying before dividing spreads the remainder so that the cells cover every pixel
      // once: height 10 gives rows starting at 0, 2, 5 and 7. Each side needs at least 4 pixels,
      // or some cell has none to average.
      for (int y = row * height / 4; y < (row + 1) * height / 4; ++y)
        for (int x = column * width / 4; x < (column + 1) * width / 4; ++x, ++count) {
          const std::uint8_t* p = &bgra[(static_cast<std::size_t>(y) * width + x) * 4];
          // Bytes are in B, G, R, A order, so p[2] is red. The weights add up to 1, which keeps
          // results between 0 and 255; alpha is ignored.
          sum += 0.299 * p[2] + 0.587 * p[1] + 0.114 * p[0];
        }
      cells.push_back(sum / count);
    }
  return cells;
}

std::filesystem::path makeMirrorStreamFile(const std::filesystem::path& directory, const VideoStreamOptions& options,
                                           const std::string& name) {
  const VideoStream stream = makeVideoStream(directory, options, name);
  const auto file = directory / (name + ".stream");
  writeMirrorStreamFile(file, stream.configurationRecord, stream.samples);
  return file;
}

}  // namespace velmora::test
