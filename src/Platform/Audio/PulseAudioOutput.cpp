#include "Platform/Audio/PulseAudioOutput.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <QMetaObject>
#include <QObject>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <functional>

#include "Platform/Audio/ScheduledAudioBufferDevice.h"

namespace velmora {

namespace {

// As much as the server holds ahead of the speaker: enough to ride out a
// busy moment of the loop's thread, which only copies what is queued, and
// short enough that the picture does not wait for it and that a player's
// cap on its queue leaves room for the network's jitter.
constexpr pa_usec_t kTargetLatencyUsec = 50 * PA_USEC_PER_MSEC;
// A server that takes longer than this to answer counts as not there.
constexpr pa_usec_t kAnswerTimeoutUsec = 3 * PA_USEC_PER_SEC;
constexpr const char* kClientName = "Velmora";

bool ended(pa_context_state_t state) { return state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED; }
bool ended(pa_stream_state_t state) { return state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED; }

}  // namespace

// A threaded main loop with one context (and at most one playback stream)
// on it. Its callbacks run on the loop's thread with the loop locked; close()
// takes them away under that lock and joins the thread, so none runs after.
struct PulseAudioOutput::Connection {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  pa_time_event* deadline = nullptr;
  bool expired = false;
  // Set once the stream is up: how to report its loss (from the loop's thread).
  std::function<void()> onLost;
  // Where the stream's data comes from, and the size of one frame of it.
  ScheduledAudioBufferDevice* source = nullptr;
  std::size_t frameBytes = 0;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { close(); }

  std::string error() const {
    return context ? std::string(pa_strerror(pa_context_errno(context))) : std::string("no sound server");
  }

  // A new context, connected (without starting a server of its own) and
  // ready; on success the loop is left locked for the caller.
  std::expected<void, std::string> connect() {
    loop = pa_threaded_mainloop_new();
    if (!loop) return std::unexpected(std::string("could not create the sound server's main loop"));
    pa_threaded_mainloop_lock(loop);
    context = pa_context_new(pa_threaded_mainloop_get_api(loop), kClientName);
    if (!context) {
      pa_threaded_mainloop_unlock(loop);
      return std::unexpected(std::string("could not create a sound server context"));
    }
    pa_context_set_state_callback(context, &Connection::contextStateChanged, this);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        pa_threaded_mainloop_start(loop) < 0) {
      auto failed = std::unexpected(error());
      pa_threaded_mainloop_unlock(loop);
      return failed;
    }
    deadline = pa_context_rttime_new(context, pa_rtclock_now() + kAnswerTimeoutUsec, &Connection::deadlinePassed, this);
    waitFor([&] {
      const auto state = pa_context_get_state(context);
      return state == PA_CONTEXT_READY || ended(state);
    });
    if (pa_context_get_state(context) != PA_CONTEXT_READY) {
      auto failed = std::unexpected(expired ? std::string("the sound server did not answer") : error());
      pa_threaded_mainloop_unlock(loop);
      return failed;
    }
    return {};
  }

  // With the loop locked: waits for `done` or for the answer timeout.
  template <typename Done>
  bool waitFor(Done done) {
    expired = false;
    if (deadline) pa_context_rttime_restart(context, deadline, pa_rtclock_now() + kAnswerTimeoutUsec);
    while (!done() && !expired) pa_threaded_mainloop_wait(loop);
    return done();
  }

  void close() {
    if (!loop) return;
    pa_threaded_mainloop_lock(loop);
    onLost = nullptr;
    if (stream) {
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_set_write_callback(stream, nullptr, nullptr);
      if (pa_stream_get_state(stream) == PA_STREAM_READY) pa_stream_disconnect(stream);
      pa_stream_unref(stream);
      stream = nullptr;
    }
    if (deadline) {
      pa_threaded_mainloop_get_api(loop)->time_free(deadline);
      deadline = nullptr;
    }
    if (context) {
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
      pa_context_unref(context);
      context = nullptr;
    }
    pa_threaded_mainloop_unlock(loop);
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
    loop = nullptr;
  }

  static void contextStateChanged(pa_context* context, void* userdata) {
    auto* self = static_cast<Connection*>(userdata);
    if (ended(pa_context_get_state(context)) && self->onLost) self->onLost();
    pa_threaded_mainloop_signal(self->loop, 0);
  }

  static void streamStateChanged(pa_stream* stream, void* userdata) {
    auto* self = static_cast<Connection*>(userdata);
    if (ended(pa_stream_get_state(stream)) && self->onLost) self->onLost();
    pa_threaded_mainloop_signal(self->loop, 0);
  }

  static void deadlinePassed(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
    auto* self = static_cast<Connection*>(userdata);
    self->expired = true;
    pa_threaded_mainloop_signal(self->loop, 0);
  }

  // The server wants `wanted` more bytes: whole frames of the scheduled
  // buffers, or silence where there are none.
  static void writeRequested(pa_stream* stream, std::size_t wanted, void* userdata) {
    auto* self = static_cast<Connection*>(userdata);
    while (wanted >= self->frameBytes) {
      void* data = nullptr;
      std::size_t size = wanted;
      if (pa_stream_begin_write(stream, &data, &size) < 0 || !data) return;
      size = std::min(size, wanted) / self->frameBytes * self->frameBytes;
      if (size == 0) {
        pa_stream_cancel_write(stream);
        return;
      }
      const qint64 read = self->source->read(static_cast<char*>(data), static_cast<qint64>(size));
      if (read <= 0) {
        pa_stream_cancel_write(stream);
        return;
      }
      if (pa_stream_write(stream, data, static_cast<std::size_t>(read), nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
      wanted -= static_cast<std::size_t>(read);
    }
  }
};

namespace {

AudioFormat::CommonFormat commonFormatOf(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE: return AudioFormat::CommonFormat::pcmFormatFloat32;
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE: return AudioFormat::CommonFormat::pcmFormatInt16;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE: return AudioFormat::CommonFormat::pcmFormatInt32;
    default: return AudioFormat::CommonFormat::otherFormat;
  }
}

struct DefaultSink {
  bool done = false;
  std::optional<pa_sample_spec> spec;
  pa_threaded_mainloop* loop = nullptr;

  static void received(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* self = static_cast<DefaultSink*>(userdata);
    if (info && !self->spec) self->spec = info->sample_spec;
    if (eol != 0) {
      self->done = true;
      pa_threaded_mainloop_signal(self->loop, 0);
    }
  }
};

}  // namespace

PulseAudioOutput::PulseAudioOutput() = default;

PulseAudioOutput::~PulseAudioOutput() { stop(); }

AudioFormat PulseAudioOutput::askMixFormat(Connection& on) {
  DefaultSink sink;
  sink.loop = on.loop;
  if (pa_operation* asked =
          pa_context_get_sink_info_by_name(on.context, "@DEFAULT_SINK@", &DefaultSink::received, &sink)) {
    on.waitFor([&] { return sink.done; });
    // Under the lock: the callback cannot run once this returns.
    pa_operation_cancel(asked);
    pa_operation_unref(asked);
  }
  if (!sink.spec) return {AudioFormat::CommonFormat::otherFormat, 0, 0, true};
  return AudioFormat{commonFormatOf(sink.spec->format), static_cast<double>(sink.spec->rate), sink.spec->channels,
                     true};
}

AudioFormat PulseAudioOutput::outputFormat() const {
  if (mixFormat_) return *mixFormat_;
  // Unanswered: asked again after the back-off, so that a server that came
  // back is found and one that is away holds no caller at every question.
  if (nextMixFormatQuestionAt_ && std::chrono::steady_clock::now() < *nextMixFormatQuestionAt_)
    return {AudioFormat::CommonFormat::otherFormat, 0, 0, true};
  // Before a stream is open (or while the server is away) a connection of
  // its own asks, and is kept for the next question until a stream opens.
  if (!connection_) {
    if (formatProbe_) {
      pa_threaded_mainloop_lock(formatProbe_->loop);
      const bool ready = pa_context_get_state(formatProbe_->context) == PA_CONTEXT_READY;
      pa_threaded_mainloop_unlock(formatProbe_->loop);
      if (!ready) formatProbe_.reset();
    }
    if (!formatProbe_) {
      auto probe = std::make_unique<Connection>();
      if (!probe->connect()) return unansweredMixFormat();
      pa_threaded_mainloop_unlock(probe->loop);
      formatProbe_ = std::move(probe);
    }
  }
  Connection& on = connection_ ? *connection_ : *formatProbe_;
  pa_threaded_mainloop_lock(on.loop);
  const AudioFormat mix = askMixFormat(on);
  pa_threaded_mainloop_unlock(on.loop);
  if (mix.sampleRate <= 0) return unansweredMixFormat();
  mixFormat_ = mix;
  nextMixFormatQuestionAt_.reset();
  mixFormatQuestionDelayMs_ = firstReopenDelayMs;
  return mix;
}

AudioFormat PulseAudioOutput::unansweredMixFormat() const {
  nextMixFormatQuestionAt_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(mixFormatQuestionDelayMs_);
  mixFormatQuestionDelayMs_ = std::min(mixFormatQuestionDelayMs_ * 2, maximumReopenDelayMs);
  return {AudioFormat::CommonFormat::otherFormat, 0, 0, true};
}

void PulseAudioOutput::forgetMixFormat() {
  mixFormat_.reset();
  nextMixFormatQuestionAt_.reset();
  mixFormatQuestionDelayMs_ = firstReopenDelayMs;
}

std::expected<void, std::string> PulseAudioOutput::start(const AudioFormat& playbackFormat) {
  stop();
  if (playbackFormat.commonFormat != AudioFormat::CommonFormat::pcmFormatFloat32 || playbackFormat.interleaved)
    return std::unexpected(std::string("audio output needs deinterleaved Float32 buffers"));
  format_ = playbackFormat;
  source_ = std::make_unique<ScheduledAudioBufferDevice>(playbackFormat.channelCount);
  source_->open(QIODevice::ReadOnly | QIODevice::Unbuffered);
  checks_ = std::make_unique<QObject>();
  checkPosted_ = false;
  source_->setOnRead([this] { postPlayedBackCheck(); });
  available_ = true;
  reopenDelayMs_ = firstReopenDelayMs;
  failedReopenings_ = 0;
  if (auto opened = open(); !opened) {
    if (formatRefused_) {
      stop();
      return opened;
    }
    // No sound server (yet): the stream waits for one rather than failing.
    for (auto& lost : source_->takeAll()) lost();
    setAvailable(false);
    scheduleReopen();
  }
  return {};
}

std::expected<void, std::string> PulseAudioOutput::open() {
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, static_cast<std::uint32_t>(std::lround(format_->sampleRate)),
                            static_cast<std::uint8_t>(std::min<std::uint32_t>(format_->channelCount, 255))};
  formatRefused_ = !pa_sample_spec_valid(&spec) || spec.channels != format_->channelCount;
  auto refused = [&] {
    formatRefused_ = true;
    return std::unexpected("audio output does not play Float32 at " + std::to_string(spec.rate) + " Hz with " +
                           std::to_string(format_->channelCount) + " channels");
  };
  if (formatRefused_) return refused();

  auto connection = std::make_unique<Connection>();
  if (auto connected = connection->connect(); !connected) return connected;
  // The loop is locked from here on.
  pa_channel_map map;
  pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
  connection->stream = pa_stream_new(connection->context, kClientName, &spec, &map);
  if (!connection->stream) {
    auto failed = std::unexpected(connection->error());
    pa_threaded_mainloop_unlock(connection->loop);
    return failed;
  }
  connection->source = source_.get();
  connection->frameBytes = pa_frame_size(&spec);
  pa_stream_set_state_callback(connection->stream, &Connection::streamStateChanged, connection.get());
  pa_stream_set_write_callback(connection->stream, &Connection::writeRequested, connection.get());
  pa_buffer_attr attributes{};
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  attributes.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kTargetLatencyUsec, &spec));
  attributes.prebuf = static_cast<std::uint32_t>(-1);
  attributes.minreq = static_cast<std::uint32_t>(-1);
  attributes.fragsize = static_cast<std::uint32_t>(-1);
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE |
                                                    PA_STREAM_ADJUST_LATENCY);
  if (pa_stream_connect_playback(connection->stream, nullptr, &attributes, flags, nullptr, nullptr) < 0) {
    const int code = pa_context_errno(connection->context);
    auto failed = std::unexpected(connection->error());
    pa_threaded_mainloop_unlock(connection->loop);
    if (code == PA_ERR_NOTSUPPORTED || code == PA_ERR_INVALID) return refused();
    return failed;
  }
  connection->waitFor([&] {
    const auto state = pa_stream_get_state(connection->stream);
    return state == PA_STREAM_READY || ended(state);
  });
  if (pa_stream_get_state(connection->stream) != PA_STREAM_READY) {
    const int code = pa_context_errno(connection->context);
    auto failed =
        std::unexpected(connection->expired ? std::string("the sound server did not answer") : connection->error());
    pa_threaded_mainloop_unlock(connection->loop);
    if (!connection->expired && (code == PA_ERR_NOTSUPPORTED || code == PA_ERR_INVALID)) return refused();
    return failed;
  }
  // Asked once per opening, so that the question never waits on the calling
  // thread while a stream plays (a stalled server would hold it).
  forgetMixFormat();
  if (const auto mix = askMixFormat(*connection); mix.sampleRate > 0) mixFormat_ = mix;
  else unansweredMixFormat();
  const std::uint64_t generation = ++generation_;
  QObject* checks = checks_.get();
  connection->onLost = [this, checks, generation] {
    // On the loop's thread; checks_ outlives the connection, which is closed first.
    QMetaObject::invokeMethod(
        checks, [this, generation] { lose(generation); }, Qt::QueuedConnection);
  };
  pa_threaded_mainloop_unlock(connection->loop);
  connection_ = std::move(connection);
  formatProbe_.reset();
  return {};
}

void PulseAudioOutput::lose(std::uint64_t generation) {
  if (generation != generation_ || !connection_) return;
  connection_.reset();
  mixFormat_.reset();
  // What was queued will never be played; its owners account for it now.
  if (source_)
    for (auto& lost : source_->takeAll()) lost();
  setAvailable(false);
  scheduleReopen();
}

void PulseAudioOutput::scheduleReopen() {
  if (!checks_) return;
  const int delay = reopenDelayMs_;
  reopenDelayMs_ = std::min(reopenDelayMs_ * 2, maximumReopenDelayMs);
  QTimer::singleShot(delay, checks_.get(), [this] { reopen(); });
}

void PulseAudioOutput::reopen() {
  if (!source_ || available_) return;
  if (!open()) {
    ++failedReopenings_;
    scheduleReopen();
    return;
  }
  reopenDelayMs_ = firstReopenDelayMs;
  setAvailable(true);
}

void PulseAudioOutput::setAvailable(bool available) {
  if (available_ == available) return;
  available_ = available;
  if (onAvailability_) onAvailability_(available);
}

void PulseAudioOutput::postPlayedBackCheck() {
  // Writes come in bursts on the loop's thread: one check waits at a time.
  if (checkPosted_.exchange(true)) return;
  QMetaObject::invokeMethod(
      checks_.get(),
      [this] {
        checkPosted_ = false;
        reportPlayedBack();
      },
      Qt::QueuedConnection);
}

void PulseAudioOutput::reportPlayedBack() {
  if (!connection_ || !source_ || !format_) return;
  pa_usec_t played = 0;
  pa_usec_t latency = 0;
  int negative = 0;
  pa_threaded_mainloop_lock(connection_->loop);
  const bool known = connection_->stream && pa_stream_get_time(connection_->stream, &played) == 0;
  const bool latencyKnown = known && pa_stream_get_latency(connection_->stream, &latency, &negative) == 0;
  pa_threaded_mainloop_unlock(connection_->loop);
  if (!known) return;
  if (latencyKnown) latencyMs_ = negative ? 0.0 : static_cast<double>(latency) / 1000.0;
  const auto frames = static_cast<std::uint64_t>(static_cast<double>(played) * format_->sampleRate / 1e6);
  for (auto& done : source_->takeFinished(frames)) done();
}

void PulseAudioOutput::scheduleBuffer(std::shared_ptr<const AudioPCMBuffer> buffer, PlayedBack playedBack) {
  if (!source_ || !available_) return;
  source_->enqueue(std::move(buffer), std::move(playedBack));
}

void PulseAudioOutput::play() {
  if (!source_) return;
  playing_ = true;
  source_->setPlaying(true);
}

bool PulseAudioOutput::isPlaying() const { return playing_ && available_ && connection_ != nullptr; }

void PulseAudioOutput::stop() {
  // The stream first: once its loop has stopped nothing reads, so nothing posts.
  connection_.reset();
  formatProbe_.reset();
  forgetMixFormat();
  checks_.reset();  // and with it a pending reopening or check
  if (source_) {
    source_->clear();
    source_->close();
    source_.reset();
  }
  latencyMs_ = 0;
  playing_ = false;
}

}  // namespace velmora
