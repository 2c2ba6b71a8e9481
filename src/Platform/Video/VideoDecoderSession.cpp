#include "Platform/Video/VideoDecoderSession.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "Platform/Core/DetachedThread.h"
#include "Platform/Video/VideoFormatDescription.h"
#include "Platform/Video/VideoImageBuffer.h"

namespace velmora {

namespace {

int codecIndex(VideoCodecType codec) { return codec == VideoCodecType::hevc ? 1 : 0; }

// A decoder context as every session wants it: low-delay output, slice
// threads on every core, pictures from `pool`. Without extradata the
// stream's parameter sets must come with its first packet.
std::expected<AVCodecContext*, std::int32_t> openContext(VideoCodecType type, const Bytes* extradata,
                                                         VideoFramePool& pool) {
  const AVCodec* codec = avcodec_find_decoder(type == VideoCodecType::hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  if (!codec) return std::unexpected(VideoStatus::decoderNotFound);
  AVCodecContext* c = avcodec_alloc_context3(codec);
  if (!c) return std::unexpected(VideoStatus::allocationFailed);
  if (extradata) {
    c->extradata = static_cast<std::uint8_t*>(av_mallocz(extradata->size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!c->extradata) {
      avcodec_free_context(&c);
      return std::unexpected(VideoStatus::allocationFailed);
    }
    std::memcpy(c->extradata, extradata->data(), extradata->size());
    c->extradata_size = static_cast<int>(extradata->size());
  }
  c->flags |= AV_CODEC_FLAG_LOW_DELAY;
  c->thread_type = FF_THREAD_SLICE;
  c->thread_count = 0;
  // Pictures keep their coded size; the clean rectangle says what to show.
  c->apply_cropping = 0;
  pool.attach(c);
  if (avcodec_open2(c, codec, nullptr) < 0) {
    avcodec_free_context(&c);
    return std::unexpected(VideoStatus::decoderMalfunction);
  }
  return c;
}

struct PreparedDecoder {
  AVCodecContext* context = nullptr;
  std::unique_ptr<VideoFramePool> pool;
  void close() {
    avcodec_free_context(&context);  // before the pool that serves it
    pool.reset();
  }
};

// Lives as long as the process: openers may finish during exit.
class PreparedDecoders {
 public:
  std::shared_ptr<void> hold(std::vector<VideoCodecType> codecs) {
    {
      std::lock_guard lock(mutex_);
      for (VideoCodecType codec : codecs) {
        ++holds_[codecIndex(codec)];
        openIfWanted(codec);
      }
    }
    return std::shared_ptr<void>(new std::vector<VideoCodecType>(std::move(codecs)), [this](void* held) {
      std::unique_ptr<std::vector<VideoCodecType>> codecs(static_cast<std::vector<VideoCodecType>*>(held));
      letGo(*codecs);
    });
  }

  // The prepared decoder of the codec, if one is ready or being opened for
  // a holder: the opening under way finishes sooner than a new one would.
  // Another is opened for the next session.
  PreparedDecoder take(VideoCodecType codec) {
    const int i = codecIndex(codec);
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [&] { return !opening_[i] || holds_[i] == 0; });
    PreparedDecoder taken = std::move(ready_[i]);
    ready_[i] = {};
    if (taken.context) openIfWanted(codec);
    return taken;
  }

  void waitUntilOpened() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [&] { return !opening_[0] && !opening_[1]; });
  }

 private:
  void letGo(const std::vector<VideoCodecType>& codecs) {
    std::vector<PreparedDecoder> closing;
    {
      std::lock_guard lock(mutex_);
      for (VideoCodecType codec : codecs) {
        const int i = codecIndex(codec);
        if (--holds_[i] > 0 || !ready_[i].context) continue;
        closing.push_back(std::move(ready_[i]));
        ready_[i] = {};
      }
    }
    opened_.notify_all();  // a session waiting for an opening nobody holds goes on
    for (PreparedDecoder& decoder : closing) decoder.close();
  }

  // Called with the lock held.
  void openIfWanted(VideoCodecType codec) {
    const int i = codecIndex(codec);
    if (holds_[i] == 0 || ready_[i].context || opening_[i]) return;
    opening_[i] = true;
    // Without a thread nothing is prepared: the session opens its own.
    if (!startDetachedThread([this, codec] { open(codec); })) opening_[i] = false;
  }

  void open(VideoCodecType codec) {
    PreparedDecoder decoder;
    decoder.pool = std::make_unique<VideoFramePool>();
    if (auto context = openContext(codec, nullptr, *decoder.pool)) decoder.context = *context;
    const int i = codecIndex(codec);
    std::unique_lock lock(mutex_);
    opening_[i] = false;
    if (decoder.context && holds_[i] > 0 && !ready_[i].context) {
      ready_[i] = std::move(decoder);
    } else {
      lock.unlock();
      decoder.close();
      lock.lock();
    }
    opened_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable opened_;
  int holds_[2] = {};
  bool opening_[2] = {};
  PreparedDecoder ready_[2];
};

PreparedDecoders& preparedDecoders() {
  static PreparedDecoders* instance = new PreparedDecoders;
  return *instance;
}

}  // namespace

std::shared_ptr<void> VideoDecoderSession::holdPreparedDecoders(std::vector<VideoCodecType> codecs) {
  return preparedDecoders().hold(std::move(codecs));
}

void VideoDecoderSession::waitForPreparedDecoders() { preparedDecoders().waitUntilOpened(); }

namespace {

// A picture the decoder finds larger than the parameter sets we read said
// (twice their area, for a stream that changes its size in-band) is refused
// before it allocates: where our reading and libavcodec's disagree, the
// larger reading loses.
void boundPictureSize(AVCodecContext* context, const VideoFormatDescription& format) {
  const std::int64_t area = std::int64_t{std::max(format.codedWidth(), 16)} * std::max(format.codedHeight(), 16);
  context->max_pixels = 2 * area;
}

}  // namespace

VideoDecoderSession::Result VideoDecoderSession::create(std::shared_ptr<const VideoFormatDescription> format,
                                                        OutputCallback callback) {
  if (!format || !format->codec() || format->extradata().empty() || !callback)
    return std::unexpected(VideoStatus::invalidParameter);
  std::unique_ptr<VideoDecoderSession> session(new VideoDecoderSession());
  session->formatDescription_ = format;
  session->callback_ = std::move(callback);
  session->frame_ = av_frame_alloc();
  session->packet_ = av_packet_alloc();
  if (!session->frame_ || !session->packet_) return std::unexpected(VideoStatus::allocationFailed);
  PreparedDecoder prepared = preparedDecoders().take(*format->codec());
  if (prepared.context) {
    session->framePool_ = std::move(prepared.pool);
    session->context_ = prepared.context;
    boundPictureSize(session->context_, *format);
    session->parameterSetsPending_ = true;
    session->startedPrepared_ = true;
    return session;
  }
  session->framePool_ = std::make_unique<VideoFramePool>();
  auto context = openContext(*format->codec(), &format->extradata(), *session->framePool_);
  if (!context) return std::unexpected(context.error());
  session->context_ = *context;
  boundPictureSize(session->context_, *format);
  return session;
}

VideoDecoderSession::~VideoDecoderSession() {
  av_packet_free(&packet_);
  av_frame_free(&frame_);
  avcodec_free_context(&context_);
}

std::int32_t VideoDecoderSession::decodeFrame(const VideoSampleBuffer& sample, std::uint32_t,
                                              std::shared_ptr<void> reference, std::uint32_t* infoFlagsOut) {
  if (infoFlagsOut) *infoFlagsOut = 0;
  if (invalidated_ || !context_) return VideoStatus::invalidSession;
  if (!sample.packet() || sample.formatDescription() != formatDescription_) return VideoStatus::invalidParameter;
  if (av_packet_ref(packet_, sample.packet()) < 0) return VideoStatus::allocationFailed;
  if (parameterSetsPending_) {
    const Bytes& extradata = formatDescription_->extradata();
    std::uint8_t* side = av_packet_new_side_data(packet_, AV_PKT_DATA_NEW_EXTRADATA, extradata.size());
    if (!side) {
      av_packet_unref(packet_);
      return VideoStatus::allocationFailed;
    }
    std::memcpy(side, extradata.data(), extradata.size());
  }
  // The token comes back as the picture's pts, also for reordered pictures.
  std::int64_t token = nextToken_++;
  packet_->pts = token;
  packet_->dts = AV_NOPTS_VALUE;
  int sent = avcodec_send_packet(context_, packet_);
  av_packet_unref(packet_);
  if (sent < 0) return VideoStatus::badData;
  parameterSetsPending_ = false;
  pending_.push_back({token, std::move(reference), sample.presentationTimeStamp()});
  receiveFrames();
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
  invalidated_ = true;
  if (context_ && !pending_.empty()) {
    if (avcodec_send_packet(context_, nullptr) == 0) receiveFrames();
  }
  failLostFrames(0);
  avcodec_free_context(&context_);
}

}  // namespace velmora
