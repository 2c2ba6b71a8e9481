/*
 * Runs a GStreamer pipeline that carries a device's picture, and its sound if it has any, to
 * handlers on dispatch queues. addInput comes first, then the outputs, then startRunning.
 * Streaming threads enter through onNewSample, which posts a pull to the output's queue, and pull
 * calls the handlers there. Errors take a second path, from the bus handler to a notification
 * posted on the main queue. Both paths reach the shared State through weak pointers, and its
 * handlerMutex lets handlers be cleared while buffers still flow.
 */
#include "Platform/Capture/CaptureSession.h"

#include <gst/app/gstappsink.h>
#include <gst/audio/audio-format.h>
#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string_view>
#include <utility>

#include "Platform/Capture/CaptureDeviceDiscovery.h"
#include "Platform/Queues/DispatchQueue.h"
#include "Platform/Queues/NotificationCenter.h"

namespace velmora {

namespace {
// The longest startRunning waits for the pipeline to settle.
constexpr GstClockTime runningTimeout = 5 * GST_SECOND;
// Whatever the device sends, the audio output hands over the player's own
// samples: 32-bit floats in the host's byte order, channels interleaved.
constexpr const char* audioOutputCaps = "audio/x-raw,format=" GST_AUDIO_NE(F32) ",layout=interleaved";
// What a device may offer before the converters see it: the audio converter
// cannot take 64 channels or more, and a picture's buffers (and the image
// made of each) grow with its sides, while a phone's screen is at most a few
// thousand pixels a side.
constexpr const char* audioInputBounds = "audio/x-raw,channels=[1,8],rate=[8000,192000]";
constexpr const char* videoInputBounds = "video/x-raw,width=[1,4096],height=[1,4096]";
// Serves two moments: addVideoOutput stores it when the source's caps already rule a picture out,
// and the bus handler sends it when negotiation fails later.
constexpr const char* videoRefusal = "The capture device offers no picture of at most 4096 x 4096 pixels that Velmora "
                                     "can show.";

// False when nothing the source says it can offer meets the bounds; a source
// that cannot tell before it runs meets the capsfilter instead.
bool captureSourceOffersWithin(GstElement* source, const char* bounds) {
  // One common value is enough: a source offering widths from 1920 to 8000 passes, and the bounds
  // filter then holds the stream to 4096. Caps of another type share nothing, so a source that
  // offers just image/jpeg fails the video bounds.
  GstPad* pad = gst_element_get_static_pad(source, "src");
  if (!pad) return true;
  GstCaps* offered = gst_pad_query_caps(pad, nullptr);
  GstCaps* allowed = gst_caps_from_string(bounds);
  const bool fits = gst_caps_can_intersect(offered, allowed);
  gst_caps_unref(allowed);
  gst_caps_unref(offered);
  gst_object_unref(pad);
  return fits;
}

// Gives a floating element, or null when capsfilter cannot be created, which callers check
// together with their other elements. The filter keeps its own reference to the caps.
GstElement* makeBoundsFilter(const char* bounds) {
  GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
  if (!filter) return nullptr;
  GstCaps* caps = gst_caps_from_string(bounds);
  g_object_set(filter, "caps", caps, nullptr);
  gst_caps_unref(caps);
  return filter;
}

// A source may be a bin, and the message then names an element inside it, so ancestors count as
// well as the branch element itself.
bool comesFrom(GstObject* source, GstElement* branch) {
  return branch && (source == GST_OBJECT(branch) || gst_object_has_as_ancestor(source, GST_OBJECT(branch)));
}
}  // namespace

// What the session shares with callbacks on other threads. They hold it weakly and lock it for the
// length of their work, so it cannot vanish under them. The element pointers are plain and their
// references are kept by hand: the session owns the pipeline, and the pipeline owns the elements
// added to it.
struct CaptureSession::State : std::enable_shared_from_this<CaptureSession::State> {
  NotificationCenter& center;
  DispatchQueue& mainQueue;
  const CaptureSession* owner = nullptr;
  GstElement* pipeline = nullptr;
  GstElement* videoSource = nullptr;
  GstElement* audioSource = nullptr;  // not in the pipeline until an audio output is added
  GstElement* videoSink = nullptr;
  GstElement* audioSink = nullptr;
  GstElement* valve = nullptr;
  // The audio branch's own elements: their errors cost the sound, not the picture.
  std::vector<GstElement*> audioBranch;
  // Set when the source's caps miss the video bounds; the other failures of addVideoOutput leave
  // it as it was.
  std::string refusal;
  bool hasInput = false;
  std::atomic<bool> running{false};

  struct Output {
    DispatchQueue* queue = nullptr;
    SampleHandler onSample;
    DropHandler onDrop;
    // True from the posting of a pull until that pull begins, so a burst of samples queues one
    // pull and not one each.
    std::atomic<bool> pullPending{false};
    // Video: the one waiting buffer, taken out of the sink as it arrives so
    // that every buffer is either handed over or counted as dropped.
    std::mutex slotMutex;
    std::shared_ptr<CaptureSampleBuffer> waiting;
    // Buffers overwritten in the slot since the last pull.
    std::int64_t replaced = 0;
  };
  // Guards the queue and handlers of both outputs. It is never held together with slotMutex, nor
  // while a handler runs.
  std::mutex handlerMutex;
  Output video, audio;

  State(NotificationCenter& c, DispatchQueue& m) : center(c), mainQueue(m) {}

  static GstFlowReturn onNewSample(GstAppSink* sink, gpointer data);
  void pull(GstAppSink* sink, Output& output, CaptureSampleBuffer::Kind kind);
};

GstFlowReturn CaptureSession::State::onNewSample(GstAppSink* sink, gpointer data) {
  auto* weak = static_cast<std::weak_ptr<State>*>(data);
  auto state = weak->lock();
  if (!state) return GST_FLOW_OK;
  // Both sinks share this callback, so the sink's identity picks the output.
  bool isVideo = GST_ELEMENT(sink) == state->videoSink;
  Output& output = isVideo ? state->video : state->audio;
  // If three pictures arrive before the queue gets to its pull, the second and third each replace
  // the one before: replaced ends at 2 and waiting holds the third. The pull then reports 2 drops
  // and delivers that one.
  if (isVideo) {
    GstSample* sample = gst_app_sink_try_pull_sample(sink, 0);
    if (!sample) return GST_FLOW_OK;
    auto buffer = CaptureSampleBuffer::make(sample, CaptureSampleBuffer::Kind::video);
    gst_sample_unref(sample);
    std::lock_guard lock(output.slotMutex);
    if (output.waiting) ++output.replaced;
    output.waiting = std::move(buffer);
  }
  if (output.pullPending.exchange(true)) return GST_FLOW_OK;
  // Posted under the lock: once a handler is cleared, its owner may destroy
  // the queue, and this streaming thread must not reach it after that.
  std::lock_guard lock(state->handlerMutex);
  DispatchQueue* queue = output.queue;
  if (!queue) {
    // No pull was posted, so the flag is taken back; left set, it would silence the output once a
    // handler is installed.
    output.pullPending = false;
    return GST_FLOW_OK;
  }
  // The queued work may run after the session is gone. It holds State weakly and owns a sink
  // reference, which it gives back whether or not State is still there.
  std::weak_ptr<State> weakState = state;
  auto* sinkRef = GST_APP_SINK(gst_object_ref(sink));
  auto kind = isVideo ? CaptureSampleBuffer::Kind::video : CaptureSampleBuffer::Kind::audio;
  queue->async([weakState, sinkRef, isVideo, kind] {
    if (auto alive = weakState.lock()) alive->pull(sinkRef, isVideo ? alive->video : alive->audio, kind);
    gst_object_unref(sinkRef);
  });
  return GST_FLOW_OK;
}

void CaptureSession::State::pull(GstAppSink* sink, Output& output, CaptureSampleBuffer::Kind kind) {
  // Cleared before anything is taken. A sample that arrives from here on posts another pull; if
  // this came last, a sample landing between the take and the reset would wait until the next one
  // arrived.
  output.pullPending = false;
  SampleHandler onSample;
  DropHandler onDrop;
  {
    // Handlers are copied and then called without the lock, so one may clear the handlers itself
    // without deadlock. A pull that already has its copies still finishes with them.
    std::lock_guard lock(handlerMutex);
    onSample = output.onSample;
    onDrop = output.onDrop;
  }
  if (kind == CaptureSampleBuffer::Kind::video) {
    std::shared_ptr<CaptureSampleBuffer> buffer;
    std::int64_t replaced = 0;
    {
      std::lock_guard lock(output.slotMutex);
      buffer = std::move(output.waiting);
      output.waiting.reset();
      replaced = std::exchange(output.replaced, 0);
    }
    // Drops are reported first, since the lost pictures are older than the one handed over next.
    if (replaced > 0 && onDrop) onDrop(replaced);
    if (buffer && onSample) onSample(buffer);
    return;
  }
  // Audio is pulled until the sink is empty.
  while (GstSample* sample = gst_app_sink_try_pull_sample(sink, 0)) {
    auto buffer = CaptureSampleBuffer::make(sample, kind);
    gst_sample_unref(sample);
    // Without a handler the samples are still taken out and discarded, which empties the sink.
    if (onSample) onSample(buffer);
  }
}

CaptureSession::CaptureSession(NotificationCenter& center, DispatchQueue& mainQueue)
    : state_(std::make_shared<State>(center, mainQueue)) {
  ensureGStreamerInitialized();
  state_->owner = this;
  state_->pipeline = gst_pipeline_new(nullptr);
  // Turns the floating reference into one the session owns and its destructor gives back.
  gst_object_ref_sink(state_->pipeline);
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(state_->pipeline));
  gst_bus_set_sync_handler(
      bus,
      [](GstBus*, GstMessage* message, gpointer data) -> GstBusSyncReply {
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
          GError* error = nullptr;
          gchar* debug = nullptr;
          gst_message_parse_error(message, &error, &debug);
          std::string text = error ? error->message : "capture pipeline error";
          // The debug text carries the flow reason, such as "streaming stopped, reason
          // not-negotiated", which the error's own message may not show.
          const bool notNegotiated = debug && std::string_view(debug).find("not-negotiated") != std::string_view::npos;
          if (error) g_error_free(error);
          g_free(debug);
          auto state = static_cast<std::weak_ptr<State>*>(data)->lock();
          if (state && std::ranges::any_of(state->audioBranch, [&](GstElement* element) {
                return comesFrom(GST_MESSAGE_SRC(message), element);
              })) {
            // The sound stops; the picture goes on.
            state = nullptr;
          }
          // Comes after the audio test, so a mismatch in the sound is not reported as a missing
          // picture.
          if (state && notNegotiated) text = videoRefusal;
          if (state) {
            // A sync handler runs on whichever thread posted the message, often a streaming one.
            // The text is copied into the task, which therefore does not need the message any
            // more.
            std::weak_ptr<State> weak = state;
            state->mainQueue.async([weak, text] {
              auto alive = weak.lock();
              if (!alive) return;
              alive->center.post(CaptureNotification::sessionRuntimeError, alive->owner,
                                 {{CaptureNotification::sessionErrorKey, text}});
            });
          }
        }
        // A handler that answers GST_BUS_DROP has to release the message itself. Nothing is left
        // on the bus, so no one has to poll it.
        gst_message_unref(message);
        return GST_BUS_DROP;
      },
      new std::weak_ptr<State>(state_), [](gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); });
  gst_object_unref(bus);
}

// Handlers go first, so no new pull is posted to queues that may be about to end. Going to NULL
// then stops the streaming threads, and the pipeline is released last because the parent checks
// read elements it may own.
CaptureSession::~CaptureSession() {
  clearVideoHandlers();
  clearAudioHandler();
  // Waits for streaming threads to leave, and onNewSample takes handlerMutex, so that mutex must
  // not be held here.
  gst_element_set_state(state_->pipeline, GST_STATE_NULL);
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(state_->pipeline));
  gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
  gst_object_unref(bus);
  // An element with a parent is released by the pipeline; one without still has the session's own
  // reference.
  if (state_->audioSource && !GST_OBJECT_PARENT(state_->audioSource)) gst_object_unref(state_->audioSource);
  if (state_->audioSink && !GST_OBJECT_PARENT(state_->audioSink)) gst_object_unref(state_->audioSink);
  gst_object_unref(state_->pipeline);
}

std::expected<bool, std::string> CaptureSession::addInput(const CaptureDevice& device) {
  if (state_->hasInput) return false;
  auto video = device.makeVideoSource();
  if (!video) return std::unexpected(video.error());
  if (device.hasAudioSource()) {
    auto audio = device.makeAudioSource();
    if (!audio) {
      // The new source is floating and has no owner yet: sinking and then releasing the reference
      // destroys it.
      gst_object_unref(gst_object_ref_sink(*video));
      return std::unexpected(audio.error());
    }
    // Owned by the session until addAudioOutput puts it into the pipeline. A source left outside
    // does not run, so a session without an audio output captures no sound.
    state_->audioSource = GST_ELEMENT(gst_object_ref_sink(*audio));
  }
  state_->videoSource = *video;
  gst_bin_add(GST_BIN(state_->pipeline), state_->videoSource);
  state_->hasInput = true;
  return true;
}

// Tells what the input offers, so audio is listed even before an audio output exists.
std::vector<CaptureMediaType> CaptureSession::inputPortMediaTypes() const {
  std::vector<CaptureMediaType> types;
  if (state_->hasInput) types.push_back(CaptureMediaType::video);
  if (state_->audioSource) types.push_back(CaptureMediaType::audio);
  return types;
}

bool CaptureSession::addVideoOutput(DispatchQueue& queue, SampleHandler onSample, DropHandler onDrop) {
  // Needs an input to link from and takes a single video output; a second call changes nothing.
  if (!state_->hasInput || state_->videoSink) return false;
  if (!captureSourceOffersWithin(state_->videoSource, videoInputBounds)) {
    state_->refusal = videoRefusal;
    return false;
  }
  GstElement* bounds = makeBoundsFilter(videoInputBounds);
  GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
  GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  if (!bounds || !convert || !filter || !sink) {
    // Some of these may exist while others failed. They are still floating and outside the
    // pipeline, so each is sunk and released here.
    for (GstElement* e : {bounds, convert, filter, sink})
      if (e) gst_object_unref(gst_object_ref_sink(e));
    return false;
  }
  GstCaps* caps = gst_caps_from_string("video/x-raw,format=BGRA");
  g_object_set(filter, "caps", caps, nullptr);
  gst_caps_unref(caps);
  // The sink keeps just the newest picture, and with sync off passes it on when it arrives instead
  // of at its timestamp.
  g_object_set(sink, "drop", TRUE, "max-buffers", 1u, "sync", FALSE, "emit-signals", FALSE, nullptr);
  gst_bin_add_many(GST_BIN(state_->pipeline), bounds, convert, filter, sink, nullptr);
  if (!gst_element_link_many(state_->videoSource, bounds, convert, filter, sink, nullptr)) {
    // The pipeline held the sole references, so removal also destroys the four elements; the
    // source stays for another attempt.
    gst_bin_remove_many(GST_BIN(state_->pipeline), bounds, convert, filter, sink, nullptr);
    return false;
  }
  {
    std::lock_guard lock(state_->handlerMutex);
    state_->video.queue = &queue;
    state_->video.onSample = std::move(onSample);
    state_->video.onDrop = std::move(onDrop);
  }
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = &State::onNewSample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, new std::weak_ptr<State>(state_),
                             [](gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); });
  // onNewSample compares its sink with this pointer. Were it still null when pictures flow, they
  // would be taken for audio.
  state_->videoSink = sink;
  return true;
}

const std::string& CaptureSession::refusal() const { return state_->refusal; }

bool CaptureSession::hasVideoConnection() const { return state_->videoSink != nullptr; }

bool CaptureSession::addAudioOutput(DispatchQueue& queue, SampleHandler onSample) {
  if (state_->audioSink) return false;
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  if (!sink) return false;
  // Bounded: a stalled consumer loses the oldest audio, never memory.
  // Not async: a closed valve must not hold the pipeline out of PLAYING.
  g_object_set(sink, "drop", TRUE, "max-buffers", 32u, "sync", FALSE, "async", FALSE, "emit-signals", FALSE, nullptr);
  if (state_->audioSource) {
    if (!captureSourceOffersWithin(state_->audioSource, audioInputBounds)) {
      // The audio source remains outside the pipeline, so the picture can run without it.
      gst_object_unref(gst_object_ref_sink(sink));
      return false;
    }
    GstElement* bounds = makeBoundsFilter(audioInputBounds);
    GstElement* convert = gst_element_factory_make("audioconvert", nullptr);
    GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
    GstElement* valve = gst_element_factory_make("valve", nullptr);
    if (!bounds || !convert || !filter || !valve) {
      for (GstElement* e : {bounds, convert, filter, valve, sink})
        if (e) gst_object_unref(gst_object_ref_sink(e));
      return false;
    }
    GstCaps* caps = gst_caps_from_string(audioOutputCaps);
    g_object_set(filter, "caps", caps, nullptr);
    gst_caps_unref(caps);
    // The connection starts disabled; setAudioConnectionEnabled opens the valve.
    g_object_set(valve, "drop", TRUE, nullptr);
    gst_bin_add_many(GST_BIN(state_->pipeline), state_->audioSource, bounds, convert, filter, valve, sink, nullptr);
    gst_object_unref(state_->audioSource);  // the pipeline holds it now
    if (!gst_element_link_many(state_->audioSource, bounds, convert, filter, valve, sink, nullptr)) {
      // Removal drops the pipeline's reference, so the session takes one back first. The source is
      // then unparented and session-owned, as it was before the call.
      gst_object_ref(state_->audioSource);
      gst_bin_remove_many(GST_BIN(state_->pipeline), state_->audioSource, bounds, convert, filter, valve, sink,
                          nullptr);
      return false;
    }
    // Set on success alone, as its presence is what marks an audio connection.
    state_->valve = valve;
    state_->audioBranch = {state_->audioSource, bounds, convert, filter, valve, sink};
  } else {
    // An output without a connection: nothing feeds it; released with the session.
    gst_object_ref_sink(sink);
  }
  {
    std::lock_guard lock(state_->handlerMutex);
    state_->audio.queue = &queue;
    state_->audio.onSample = std::move(onSample);
  }
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = &State::onNewSample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, new std::weak_ptr<State>(state_),
                             [](gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); });
  state_->audioSink = sink;
  return true;
}

bool CaptureSession::hasAudioConnection() const { return state_->valve != nullptr; }

// Works while the pipeline runs, because the valve discards buffers without a state change. It has
// no effect when no audio source is connected.
void CaptureSession::setAudioConnectionEnabled(bool enabled) {
  if (state_->valve) g_object_set(state_->valve, "drop", enabled ? FALSE : TRUE, nullptr);
}

bool CaptureSession::isAudioConnectionEnabled() const {
  if (!state_->valve) return false;
  gboolean drop = TRUE;
  g_object_get(state_->valve, "drop", &drop, nullptr);
  return !drop;
}

// Waits for an onNewSample that is posting under the lock; once this returns, no new pull reaches
// the old queue.
void CaptureSession::clearVideoHandlers() {
  std::lock_guard lock(state_->handlerMutex);
  state_->video.queue = nullptr;
  state_->video.onSample = nullptr;
  state_->video.onDrop = nullptr;
}

void CaptureSession::clearAudioHandler() {
  std::lock_guard lock(state_->handlerMutex);
  state_->audio.queue = nullptr;
  state_->audio.onSample = nullptr;
}

void CaptureSession::startRunning() {
  if (gst_element_set_state(state_->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    state_->running = false;
    return;
  }
  // Going to PLAYING may finish on other threads, so the call waits for the outcome, at most five
  // seconds. If the pipeline has not arrived by then, running is false, though the pipeline is not
  // stopped.
  GstState current = GST_STATE_NULL;
  gst_element_get_state(state_->pipeline, &current, nullptr, runningTimeout);
  state_->running = current == GST_STATE_PLAYING;
}

bool CaptureSession::isRunning() const { return state_->running; }

// NULL also frees the devices the sources opened, while the elements, links and handlers stay for
// another startRunning.
void CaptureSession::stopRunning() {
  gst_element_set_state(state_->pipeline, GST_STATE_NULL);
  state_->running = false;
}

}  // namespace velmora
