/*
 * Wraps one libavcodec AAC decoder behind open and decode. A decoder is handed out only after its
 * context, packet and frame are allocated and the codec has started. For each access unit, decode
 * copies the bytes into the reused packet, sends it and drains the resulting frames through
 * appendFrame, which interleaves them as floats. Codec state carries over between units, so they
 * must arrive in stream order, from one caller at a time.
 */
#include "Platform/Audio/AacDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cstring>

namespace velmora {

std::string AacDecoder::errorText(int status) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(status, text, sizeof text);
  return text;
}

std::expected<std::unique_ptr<AacDecoder>, AacDecoder::Error> AacDecoder::open(ByteSpan audioSpecificConfig,
                                                                               int sampleRate, int channelCount) {
  const AVCodec* codec = avcodec_find_decoder_by_name("aac");
  if (!codec) return std::unexpected(Error{AVERROR_DECODER_NOT_FOUND, "libavcodec has no aac decoder"});
  if (channelCount < 1 || sampleRate < 1) return std::unexpected(Error{AVERROR(EINVAL), "invalid stream format"});

  std::unique_ptr<AacDecoder> decoder(new AacDecoder());
  decoder->channelCount_ = channelCount;
  decoder->context_ = avcodec_alloc_context3(codec);
  decoder->packet_ = av_packet_alloc();
  decoder->frame_ = av_frame_alloc();
  // Returning early is enough to clean up: the unique_ptr runs the destructor, and the libav free
  // functions accept null members.
  if (!decoder->context_ || !decoder->packet_ || !decoder->frame_)
    return std::unexpected(Error{AVERROR(ENOMEM), "out of memory"});

  AVCodecContext* context = decoder->context_;
  context->sample_rate = sampleRate;
  av_channel_layout_default(&context->ch_layout, channelCount);
  // This is just a request: the decoder may still deliver planar floats, so appendFrame reads both
  // layouts.
  context->request_sample_fmt = AV_SAMPLE_FMT_FLT;
  if (!audioSpecificConfig.empty()) {
    // libavcodec may read past the end of this data, so it needs zeroed padding, which
    // extradata_size leaves out. It must come from the av_malloc family because
    // avcodec_free_context releases it.
    context->extradata =
        static_cast<std::uint8_t*>(av_mallocz(audioSpecificConfig.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!context->extradata) return std::unexpected(Error{AVERROR(ENOMEM), "out of memory"});
    std::memcpy(context->extradata, audioSpecificConfig.data(), audioSpecificConfig.size());
    context->extradata_size = static_cast<int>(audioSpecificConfig.size());
  }
  if (int status = avcodec_open2(context, codec, nullptr); status < 0)
    return std::unexpected(Error{status, errorText(status)});
  return decoder;
}

AacDecoder::~AacDecoder() {
  av_frame_free(&frame_);
  av_packet_free(&packet_);
  avcodec_free_context(&context_);
}

int AacDecoder::decodedSampleRate() const { return context_ ? context_->sample_rate : 0; }

AacDecoder::Output AacDecoder::decode(ByteSpan accessUnit, std::uint32_t maxFrames) {
  Output output;
  if (accessUnit.empty()) return output;
  av_packet_unref(packet_);
  if (int status = av_new_packet(packet_, static_cast<int>(accessUnit.size())); status < 0) {
    output.status = status;
    return output;
  }
  std::memcpy(packet_->data, accessUnit.data(), accessUnit.size());
  int status = avcodec_send_packet(context_, packet_);
  // A successful send keeps its own reference to the data, so the packet can be released on either
  // outcome.
  av_packet_unref(packet_);
  if (status < 0) {
    output.status = status;
    return output;
  }
  for (;;) {
    status = avcodec_receive_frame(context_, frame_);
    // EAGAIN is the normal end of the loop: the decoder wants the next unit.
    if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) break;
    if (status < 0) {
      // Drops the frames already gathered from this unit, so an error never comes with partial
      // sound.
      output = Output{status, 0, {}};
      break;
    }
    appendFrame(*frame_, maxFrames, output);
    av_frame_unref(frame_);
  }
  return output;
}

void AacDecoder::appendFrame(const AVFrame& frame, std::uint32_t maxFrames, Output& output) const {
  const auto format = static_cast<AVSampleFormat>(frame.format);
  const int frameChannels = frame.ch_layout.nb_channels;
  // With maxFrames 800 and two frames of 480, the first leaves room for 320, so the second is cut
  // to 320 and its other 160 are lost.
  const std::uint32_t room = maxFrames > output.frames ? maxFrames - output.frames : 0;
  const std::uint32_t frames = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::max(frame.nb_samples, 0)), room);
  if (frames == 0 || frameChannels < 1) return;
  if (format != AV_SAMPLE_FMT_FLTP && format != AV_SAMPLE_FMT_FLT) return;

  const std::size_t start = output.pcm.size();
  // The new bytes start as zeros, so output channels that the frame lacks stay silent: mono into
  // stereo fills only the first of each pair.
  output.pcm.resize(start + std::size_t{frames} * channelCount_ * sizeof(float), 0);
  auto* out = reinterpret_cast<float*>(output.pcm.data() + start);
  const int shared = std::min(frameChannels, channelCount_);
  for (std::uint32_t i = 0; i < frames; ++i) {
    for (int c = 0; c < shared; ++c) {
      float sample = format == AV_SAMPLE_FMT_FLTP
                         ? reinterpret_cast<const float*>(frame.extended_data[c])[i]
                         : reinterpret_cast<const float*>(frame.data[0])[i * frameChannels + c];
      out[std::size_t{i} * channelCount_ + c] = sample;
    }
  }
  output.frames += frames;
}

}  // namespace velmora
