/*
 * Wraps one GStreamer sample so that its picture or sound can be read in place. make keeps a
 * reference to the sample and then maps its buffer: BGRA pixels for video, blocks of PCM through
 * mapAudio for audio. What make cannot map still gives an object, with its picture or blocks left
 * empty, so users test hasImage or audioBlocks rather than the pointer. The data pointers lead
 * into mapped GStreamer memory and end with the object.
 */
#include "Platform/Capture/CaptureSampleBuffer.h"

#include <algorithm>

#include <gst/audio/audio.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include "Platform/Capture/CaptureDevice.h"

namespace velmora {

std::shared_ptr<CaptureSampleBuffer> CaptureSampleBuffer::make(GstSample* sample, Kind kind) {
  std::shared_ptr<CaptureSampleBuffer> result(new CaptureSampleBuffer);
  result->kind_ = kind;
  // mapAudio and the destructor find the buffer through sample_, so it is set before anything is
  // mapped.
  result->sample_ = gst_sample_ref(sample);
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  // A buffer without a timestamp leaves the time empty, since 0 would be a real position. The
  // clock counts nanoseconds: 1500000000 becomes 1.5.
  if (buffer && GST_BUFFER_PTS_IS_VALID(buffer))
    result->presentationTimeSeconds_ = double(GST_BUFFER_PTS(buffer)) / double(GST_SECOND);
  if (kind == Kind::audio && buffer) result->mapAudio();
  if (kind != Kind::video || !buffer) return result;
  GstVideoInfo info;
  GstCaps* caps = gst_sample_get_caps(sample);
  if (!caps || !gst_video_info_from_caps(&info, caps) || GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_BGRA)
    return result;
  auto* map = new GstMapInfo;
  if (!gst_buffer_map(buffer, map, GST_MAP_READ)) {
    delete map;
    return result;
  }
  // The meta describes the layout of this very buffer, for example with padded rows, and so wins
  // over the layout the caps imply.
  GstVideoMeta* meta = gst_buffer_get_video_meta(buffer);
  int stride = meta ? meta->stride[0] : GST_VIDEO_INFO_PLANE_STRIDE(&info, 0);
  gsize offset = meta ? meta->offset[0] : GST_VIDEO_INFO_PLANE_OFFSET(&info, 0);
  int width = GST_VIDEO_INFO_WIDTH(&info), height = GST_VIDEO_INFO_HEIGHT(&info);
  // data_ is set only after this check, because readers trust the sizes. A picture of 1920 x 1080
  // needs a stride of at least 7680 and, at offset 0 with that stride, 8294400 mapped bytes. The
  // stride test also turns away negative strides before the cast to gsize would make them huge.
  if (width <= 0 || height <= 0 || stride < width * 4 || offset + gsize(stride) * gsize(height) > map->size) {
    gst_buffer_unmap(buffer, map);
    delete map;
    return result;
  }
  result->map_ = map;
  result->data_ = map->data + offset;
  result->width_ = width;
  result->height_ = height;
  result->bytesPerRow_ = stride;
  return result;
}

std::shared_ptr<CaptureSampleBuffer> CaptureSampleBuffer::withoutImage() {
  return std::shared_ptr<CaptureSampleBuffer>(new CaptureSampleBuffer);
}

// At most one of the three maps is set, as make and mapAudio stop after the first that succeeds.
// Unmapping needs the buffer, which lives through sample_, so the sample is released last.
CaptureSampleBuffer::~CaptureSampleBuffer() {
  if (audioBufferMap_) {
    gst_audio_buffer_unmap(static_cast<GstAudioBuffer*>(audioBufferMap_));
    delete static_cast<GstAudioBuffer*>(audioBufferMap_);
  }
  if (audioMap_) {
    gst_buffer_unmap(gst_sample_get_buffer(sample_), static_cast<GstMapInfo*>(audioMap_));
    delete static_cast<GstMapInfo*>(audioMap_);
  }
  if (map_) {
    gst_buffer_unmap(gst_sample_get_buffer(sample_), static_cast<GstMapInfo*>(map_));
    delete static_cast<GstMapInfo*>(map_);
  }
  if (sample_) gst_sample_unref(sample_);
}

QImage CaptureSampleBuffer::makeImage() const {
  if (!data_) return {};
  // BGRA bytes are ARGB32 words on a little-endian host.
  QImage view(data_, width_, height_, bytesPerRow_, QImage::Format_ARGB32);
  // view only borrows the mapped bytes; the copy owns its pixels and may outlive this buffer.
  return view.copy();
}

namespace {

// Identifiers of the compressed formats a capture device may send.
std::uint32_t formatIDOf(const char* mediaType) {
  const std::string name = mediaType;
  if (name == "audio/mpeg") return fourCharacterCode("aac ");
  if (name == "audio/x-alaw") return fourCharacterCode("alaw");
  if (name == "audio/x-mulaw") return fourCharacterCode("ulaw");
  if (name == "audio/x-opus") return fourCharacterCode("opus");
  if (name == "audio/x-flac") return fourCharacterCode("flac");
  // An unlisted format keeps identifier 0, while its rate and channel count are still reported.
  return 0;
}

}  // namespace

// Stores the description before it maps anything, so a buffer whose bytes cannot be mapped still
// tells its format. Compressed audio stops there, with no blocks and a sample count of 0.
void CaptureSampleBuffer::mapAudio() {
  GstCaps* caps = gst_sample_get_caps(sample_);
  GstBuffer* buffer = gst_sample_get_buffer(sample_);
  // Empty caps and "any" caps have no structure to read at index 0.
  if (!caps || gst_caps_get_size(caps) == 0) return;
  GstStructure* structure = gst_caps_get_structure(caps, 0);
  if (!gst_structure_has_name(structure, "audio/x-raw")) {
    CaptureAudioStreamDescription description;
    description.formatID = formatIDOf(gst_structure_get_name(structure));
    gint rate = 0, channels = 0;
    gst_structure_get_int(structure, "rate", &rate);
    gst_structure_get_int(structure, "channels", &channels);
    description.sampleRate = rate;
    // A missing field leaves 0; a negative one would wrap to a huge count when made unsigned.
    description.channelsPerFrame = static_cast<std::uint32_t>(std::max(channels, 0));
    audioDescription_ = description;
    return;
  }
  GstAudioInfo info;
  if (!gst_audio_info_from_caps(&info, caps)) return;
  const GstAudioFormatInfo* format = info.finfo;
  CaptureAudioStreamDescription description;
  description.formatID = CaptureAudioStreamDescription::linearPCM;
  description.sampleRate = GST_AUDIO_INFO_RATE(&info);
  description.channelsPerFrame = static_cast<std::uint32_t>(GST_AUDIO_INFO_CHANNELS(&info));
  description.bitsPerChannel = static_cast<std::uint32_t>(GST_AUDIO_FORMAT_INFO_DEPTH(format));
  if (GST_AUDIO_FORMAT_INFO_IS_FLOAT(format)) description.formatFlags |= CaptureAudioStreamDescription::flagIsFloat;
  else if (GST_AUDIO_FORMAT_INFO_IS_SIGNED(format))
    description.formatFlags |= CaptureAudioStreamDescription::flagIsSignedInteger;
  if (GST_AUDIO_FORMAT_INFO_IS_BIG_ENDIAN(format) && GST_AUDIO_FORMAT_INFO_WIDTH(format) > 8)
    description.formatFlags |= CaptureAudioStreamDescription::flagIsBigEndian;
  // Depth counts the bits that carry sound, width the bits stored. S16 has 16 of each and is
  // packed; S24_32 keeps 24 in 32 and is not.
  if (GST_AUDIO_FORMAT_INFO_DEPTH(format) == GST_AUDIO_FORMAT_INFO_WIDTH(format))
    description.formatFlags |= CaptureAudioStreamDescription::flagIsPacked;
  const bool planar = GST_AUDIO_INFO_LAYOUT(&info) == GST_AUDIO_LAYOUT_NON_INTERLEAVED;
  if (planar) description.formatFlags |= CaptureAudioStreamDescription::flagIsNonInterleaved;
  audioDescription_ = description;
  // The frame size is a divisor below, and a positive one also means at least one channel.
  if (!buffer || GST_AUDIO_INFO_BPF(&info) <= 0) return;

  if (planar && gst_buffer_get_audio_meta(buffer)) {
    auto* mapped = new GstAudioBuffer;
    if (!gst_audio_buffer_map(mapped, &info, buffer, GST_MAP_READ)) {
      delete mapped;
      return;
    }
    audioBufferMap_ = mapped;
    numSamples_ = static_cast<std::int64_t>(mapped->n_samples);
    // BPS is the size of one channel's sample, unlike BPF, which spans all channels: 480 samples
    // of 32-bit float make 1920 bytes a plane.
    const auto planeBytes = static_cast<std::uint32_t>(mapped->n_samples * GST_AUDIO_INFO_BPS(&info));
    for (gint plane = 0; plane < mapped->n_planes; ++plane)
      audioBlocks_.push_back({static_cast<const std::uint8_t*>(mapped->planes[plane]), planeBytes});
    return;
  }
  auto* map = new GstMapInfo;
  if (!gst_buffer_map(buffer, map, GST_MAP_READ)) {
    delete map;
    return;
  }
  audioMap_ = map;
  const auto bytesPerFrame = static_cast<gsize>(GST_AUDIO_INFO_BPF(&info));
  // Rounds up: 4002 bytes in frames of 8 give (4002 + 7) / 8 = 501, where the last frame is
  // partial.
  numSamples_ = static_cast<std::int64_t>((map->size + bytesPerFrame - 1) / bytesPerFrame);
  if (!planar) {
    audioBlocks_.push_back({map->data, static_cast<std::uint32_t>(map->size)});
    return;
  }
  // Planes back to back, without a meta to say where.
  const gsize planeBytes = map->size / gsize(GST_AUDIO_INFO_CHANNELS(&info));
  // With two channels in 3840 bytes, planeBytes is 1920 and the second block starts at byte 1920.
  // Bytes left over by the division belong to no block.
  for (gint channel = 0; channel < GST_AUDIO_INFO_CHANNELS(&info); ++channel)
    audioBlocks_.push_back({map->data + planeBytes * gsize(channel), static_cast<std::uint32_t>(planeBytes)});
}

std::shared_ptr<CaptureSampleBuffer> CaptureSampleBuffer::makeAudio(const std::string& capsText,
                                                                    std::span<const std::uint8_t> bytes) {
  ensureGStreamerInitialized();
  GstCaps* caps = gst_caps_from_string(capsText.c_str());
  if (!caps) return nullptr;
  GstBuffer* buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
  GstSample* sample = gst_sample_new(buffer, caps, nullptr, nullptr);
  auto result = make(sample, Kind::audio);
  // The result holds its own reference to the sample, and the sample holds the buffer and the
  // caps, so the three local references can go.
  gst_sample_unref(sample);
  gst_buffer_unref(buffer);
  gst_caps_unref(caps);
  return result;
}

}  // namespace velmora
