/*
 * Decodes H.264 or HEVC samples through one libavcodec context and answers each sample it accepts
 * through the callback, with a picture or an error status. decodeFrame sends the packet under a
 * fresh token, queues the sample's reference and time in pending_, then collects whatever pictures
 * are ready. emitFrame matches pictures to entries by token, and failLostFrames answers the oldest
 * entries beyond the reorder depth. Callbacks run on the caller's thread, inside decodeFrame or
 * invalidate. Entries still waiting are answered by invalidate, not by the destructor, which only
 * frees.
 */
#include "Platform/VideoDecoderSession.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "Platform/VideoFormatDescription.h"
#include "Platform/VideoImageBuffer.h"

namespace velmora {

VideoDecoderSession::Result VideoDecoderSession::create(std::shared_ptr<const VideoFormatDescription> format,
                                                        OutputCallback callback) {
  if (!format || !format->codec() || format->extradata().empty() || !callback)
    return std::unexpected(VideoStatus::invalidParameter);
  const AVCodec* codec =
      avcodec_find_decoder(*format->codec() == VideoCodecType::hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  if (!codec) return std::unexpected(VideoStatus::decoderNotFound);

  // Held by a unique_ptr from here on, so an early return runs the destructor and frees whatever
  // was allocated so far.
  std::unique_ptr<VideoDecoderSession> session(new VideoDecoderSession());
  session->formatDescription_ = format;
  session->callback_ = std::move(callback);
  session->context_ = avcodec_alloc_context3(codec);
  session->frame_ = av_frame_alloc();
  session->packet_ = av_packet_alloc();
  if (!session->context_ || !session->frame_ || !session->packet_) return std::unexpected(VideoStatus::allocationFailed);
  AVCodecContext* c = session->context_;
  const Bytes& extradata = format->extradata();
  // The context frees its extradata with libavutil's allocator, so the buffer must come from
  // there. The zeroed padding is for bitstream readers that read past the end.
  c->extradata = static_cast<std::uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!c->extradata) return std::unexpected(VideoStatus::allocationFailed);
  std::memcpy(c->extradata, extradata.data(), extradata.size());
  c->extradata_size = static_cast<int>(extradata.size());
  c->flags |= AV_CODEC_FLAG_LOW_DELAY;
  // Slice threads add no delay of whole frames, as frame threads would; a count of 0 lets
  // libavcodec choose the number.
  c->thread_type = FF_THREAD_SLICE;
  c->thread_count = 0;
  // Pictures keep their coded size; the clean rectangle says what to show.
  c->apply_cropping = 0;
  session->framePool_.attach(c);
  if (avcodec_open2(c, codec, nullptr) < 0) return std::unexpected(VideoStatus::decoderMalfunction);
  return session;
}

VideoDecoderSession::~VideoDecoderSession() {
  av_packet_free(&packet_);
  av_frame_free(&frame_);
  avcodec_free_context(&context_);
}

std::int32_t VideoDecoderSession::decodeFrame(const VideoSampleBuffer& sample, std::uint32_t, std::shared_ptr<void> reference,
                                              std::uint32_t* infoFlagsOut) {
  if (infoFlagsOut) *infoFlagsOut = 0;
  if (invalidated_ || !context_) return VideoStatus::invalidSession;
  // Descriptions are compared by pointer: an equal description in another object is refused.
  if (!sample.packet() || sample.formatDescription() != formatDescription_) return VideoStatus::invalidParameter;
  if (av_packet_ref(packet_, sample.packet()) < 0) return VideoStatus::allocationFailed;
  // The token comes back as the picture's pts, also for reordered pictures.
  std::int64_t token = nextToken_++;
  packet_->pts = token;
  packet_->dts = AV_NOPTS_VALUE;
  int sent = avcodec_send_packet(context_, packet_);
  av_packet_unref(packet_);
  // A refused packet gets no pending entry, so the return value is its only answer and the
  // callback stays silent.
  if (sent < 0) return VideoStatus::badData;
  // Queued before receiveFrames, because this very packet's picture may come out there and needs
  // its entry.
  pending_.push_back({token, std::move(reference), sample.presentationTimeStamp()});
  receiveFrames();
  // With has_b_frames 2 and tokens 5, 6 and 7 still pending, token 5 is answered as badData.
  failLostFrames(static_cast<std::size_t>(std::max(0, context_->has_b_frames)));
  return VideoStatus::noError;
}

void VideoDecoderSession::receiveFrames() {
  while (avcodec_receive_frame(context_, frame_) == 0) {
    emitFrame(frame_);
    av_frame_unref(frame_);
  }
}

void VideoDecoderSession::emitFrame(AVFrame* frame) {
  auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.token == frame->pts; });
  if (it == pending_.end()) return;  // its frame was already answered as lost
  // Taken out of the queue before the callback runs, so no entry is answered twice.
  Pending entry = std::move(*it);
  pending_.erase(it);
  bool damaged = (frame->flags & AV_FRAME_FLAG_CORRUPT) || frame->decode_error_flags != 0;
  if (damaged) {
    callback_(entry.reference, VideoStatus::badData, 0, nullptr, entry.presentationTimeStamp);
    return;
  }
  callback_(entry.reference, VideoStatus::noError, 0, std::make_shared<VideoImageBuffer>(frame),
            entry.presentationTimeStamp);
}

// A frame that is older than the decoder's reorder depth and still has no
// picture will never get one: the decoder dropped it.
void VideoDecoderSession::failLostFrames(std::size_t keep) {
  while (pending_.size() > keep) {
    Pending entry = std::move(pending_.front());
    pending_.pop_front();
    callback_(entry.reference, VideoStatus::badData, 0, nullptr, entry.presentationTimeStamp);
  }
}

void VideoDecoderSession::invalidate() {
  if (invalidated_) return;
  // Set before draining, so a decodeFrame call made from a callback is turned away with
  // invalidSession.
  invalidated_ = true;
  if (context_ && !pending_.empty()) {
    // A null packet puts the decoder into draining: it gives out the pictures it held back for
    // reordering. What is still pending afterwards is failed.
    if (avcodec_send_packet(context_, nullptr) == 0) receiveFrames();
  }
  failLostFrames(0);
  avcodec_free_context(&context_);
}

}  // namespace velmora
