/*
 * Records the inputs of one session at a time, with key frames, and saves them as a manifest.
 * start makes the session and its first event, recordInputNotification adds an event for each
 * readable notification, and finish, reached from stop or from the size limit, adds the closing
 * event and saves. Events all pass through appendEvent, which numbers them, adds to the running
 * manifest size, writes the journal and keeps them in memory. A recording whose save fails is kept
 * and tried again at the next start or finish, or on destruction.
 */
#include "Automation/EasyAutomationRecorder.h"

#include <algorithm>

#include "Automation/EasyAutomationRecordedInput.h"
#include "Automation/EasyAutomationStorage.h"
#include "Platform/Storage/JsonWriter.h"
#include "Shared/EasyAutomationRecorderActivity.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

const Logger& logger() { return VelmoraLogger::automation(); }

// Room kept under the limit for the closing event and the manifest's own
// members, which grow a little with the numbers they hold.
constexpr std::size_t closingReserve = 64 * 1024;
// What a key frame adds to an event in the manifest, at most.
constexpr std::size_t frameAllowance = 512;

// The bytes `event` adds to the manifest: its pretty form, indented two
// levels deeper inside the events array, and the separator.
std::size_t manifestCost(const nlohmann::ordered_json& event) {
  const std::string pretty =
      JsonWriter::write(event, {.prettyPrinted = true, .sortedKeys = true, .escapeSlashes = true});
  // The last line has no newline of its own, hence the 1 added.
  const auto lines = static_cast<std::size_t>(std::count(pretty.begin(), pretty.end(), '\n')) + 1;
  // Two levels deeper means 4 more bytes on each line, and the separator takes 2. An event of 300
  // bytes on 10 lines costs 300 + 40 + 2 = 342.
  return pretty.size() + 4 * lines + 2;
}

std::string limitText() { return std::to_string(EasyAutomationStorage::maximumManifestBytes / (1024 * 1024)) + " MiB"; }

}  // namespace

EasyAutomationRecorder::EasyAutomationRecorder(QObject* parent) : EasyAutomationRecorder(Environment{}, parent) {}

EasyAutomationRecorder::EasyAutomationRecorder(Environment environment, QObject* parent)
    : EasyAutomationRecorderPort(parent), env_(std::move(environment)) {
  // Each clock is filled in only when the caller left it empty, so the other methods call both
  // without a check. Wall time stamps the events; monotonic time measures intervals, which a
  // change of the system time must not disturb.
  if (!env_.wallClock) env_.wallClock = [] { return std::chrono::system_clock::now(); };
  if (!env_.monotonicClock) env_.monotonicClock = [] { return std::chrono::steady_clock::now(); };
}

EasyAutomationRecorder::~EasyAutomationRecorder() {
  // The flag follows isRecording; a recorder that goes away records no more.
  if (isRecording_) EasyAutomationRecorderActivity::shared().setActive(false);
  // A last try for recordings whose save failed.
  writeUnsaved("recorder released");
}

// Seconds since the system clock's epoch, with the fraction kept.
double EasyAutomationRecorder::now() const {
  return std::chrono::duration<double>(env_.wallClock().time_since_epoch()).count();
}

void EasyAutomationRecorder::start(const std::optional<QImage>& frame, const EasyAgentStatusSnapshot& status,
                                   const std::string& reason) {
  if (isRecording_) {
    logger().info("[EasyAutomationRecorder] start skipped reason=already-recording trigger=%{public}s events=%ld",
                  reason, eventCount_);
    return;
  }
  // Runs before the new session is made. A save that fails again goes back on the list and does
  // not prevent this start.
  writeUnsaved(reason);
  auto made = EasyAutomationRecordingSession::make(status, env_.wallClock(), env_.monotonicClock());
  if (!made) {
    statusText_ = "Start failed";
    EasyAutomationRecorderActivity::shared().setActive(false);
    logger().error("[EasyAutomationRecorder] start failed reason=%{public}s error=%{public}s", reason, made.error());
    emit changed();
    return;
  }
  currentSession_ = std::move(*made);
  isRecording_ = true;
  eventCount_ = 0;
  frameCount_ = 0;
  statusText_ = "Recording";
  // Cleared so that a capture from the previous recording cannot throttle this one, for example
  // when the first event has no frame.
  lastFrameCaptureTime_.reset();
  // The running size starts from the encoded manifest before the first event, so appendEvent only
  // has to add the cost of each event.
  manifestBytes_ = currentSession_->manifest(env_.wallClock(), env_.monotonicClock()).encoded().size();
  // A missing journal does not stop the recording; its events are then held only in memory until
  // the save.
  if (!currentSession_->journal)
    logger().error("[EasyAutomationRecorder] journal unavailable id=%{public}s error=%{public}s", currentSession_->id,
                   currentSession_->journalError);
  EasyAutomationRecorderActivity::shared().setActive(true);
  logger().info(
      "[EasyAutomationRecorder] started id=%{public}s directory=%{public}s reason=%{public}s framePresent=%{bool}d",
      currentSession_->id, currentSession_->directory.string(), reason, frame.has_value());
  auto& session = *currentSession_;
  auto captured = captureFrameIfNeeded(frame, session, 1, "recording-started", true);
  // Sequence and times are left out here because appendEvent sets them.
  appendEvent({.kind = "recording",
               .phase = "started",
               .reason = reason,
               .geometry = EasyAutomationGeometrySnapshot(status),
               .frame = std::move(captured)});
  publishCounts();
}

void EasyAutomationRecorder::recordInputNotification(const Notification& notification,
                                                     const std::optional<QImage>& frame,
                                                     const EasyAgentStatusSnapshot& status) {
  if (!isRecording_ || !currentSession_) return;
  auto input = EasyAutomationRecordedInput::fromNotification(notification);
  if (!input) {
    logger().info("[EasyAutomationRecorder] input ignored reason=invalid-notification");
    return;
  }
  auto& session = *currentSession_;
  // The same formula as in appendEvent. Nothing is appended in between, so the key frame is
  // written under the number its event will get.
  const auto sequence = static_cast<std::int64_t>(session.events.size()) + 1;
  {
    // Measured before its key frame is written, with room for the frame.
    EasyAutomationRecordedEvent probe{.sequence = sequence,
                                      .timestamp = now(),
                                      .elapsedMilliseconds = session.millisecondsSinceStart(env_.monotonicClock()),
                                      .kind = input->kind,
                                      .phase = input->phase,
                                      .reason = input->source,
                                      .input = input,
                                      .geometry = EasyAutomationGeometrySnapshot(status)};
    const std::size_t cost = manifestCost(probe.toJSON()) + frameAllowance;
    // The reserve of 65536 bytes must still be free after this input. If it is not, the input
    // itself is not recorded, and finish uses the reserve for the closing event.
    if (manifestBytes_ + cost + closingReserve > EasyAutomationStorage::maximumManifestBytes) {
      logger().info(
          "[EasyAutomationRecorder] size limit reached id=%{public}s events=%ld manifestBytes=%ld limitBytes=%ld",
          session.id, eventCount_, static_cast<std::int64_t>(manifestBytes_),
          static_cast<std::int64_t>(EasyAutomationStorage::maximumManifestBytes));
      finish(frame, status, "size limit reached", true);
      // finish has moved the session out, so nothing after it may use the session reference.
      return;
    }
  }
  auto captured =
      captureFrameIfNeeded(frame, session, sequence, input->kind + "-" + input->phase, input->requiresFrameKeypoint());
  // Copied now because captured and input are moved into the event, and the log line at the end
  // still needs these texts.
  const std::string framePath = captured ? captured->relativePath : "none";
  const std::string kind = input->kind, phase = input->phase;
  // Braced initialisers are evaluated in order, so reason is copied from input before input is
  // moved. Keep that order if members are rearranged.
  appendEvent({.kind = kind,
               .phase = phase,
               .reason = input->source,
               .input = std::move(input),
               .geometry = EasyAutomationGeometrySnapshot(status),
               .frame = std::move(captured)});
  statusText_ = "Recording";
  publishCounts();
  logger().info("[EasyAutomationRecorder] recorded input id=%{public}s sequence=%ld kind=%{public}s phase=%{public}s "
                "frame=%{public}s events=%ld",
                session.id, sequence, kind, phase, framePath, eventCount_);
}

void EasyAutomationRecorder::stop(const std::optional<QImage>& frame, const EasyAgentStatusSnapshot& status,
                                  const std::string& reason) {
  // A stop that arrives after the size limit has ended the recording lands here and leaves the
  // status text as it was.
  if (!isRecording_ || !currentSession_) {
    logger().info("[EasyAutomationRecorder] stop skipped reason=not-recording trigger=%{public}s", reason);
    return;
  }
  finish(frame, status, reason, false);
}

// Expects a current session, which both callers have checked. atLimit changes only the final
// status text.
void EasyAutomationRecorder::finish(const std::optional<QImage>& frame, const EasyAgentStatusSnapshot& status,
                                    const std::string& reason, bool atLimit) {
  auto& session = *currentSession_;
  const auto sequence = static_cast<std::int64_t>(session.events.size()) + 1;
  // Forced past the throttle, but with no frame or a failed write the closing event is still added
  // without one.
  auto captured = captureFrameIfNeeded(frame, session, sequence, "recording-stopped", true);
  appendEvent({.kind = "recording",
               .phase = "stopped",
               .reason = reason,
               .geometry = EasyAutomationGeometrySnapshot(status),
               .frame = std::move(captured)});
  // This changed signal is sent while isRecording_ is still true; the one at the end comes with
  // the final status text.
  publishCounts();
  // Recording ends before the save is tried, so a failed save leaves the recorder ready for
  // another start.
  EasyAutomationRecorderActivity::shared().setActive(false);
  isRecording_ = false;

  // Earlier recordings whose save failed go first, so that they keep their order.
  writeUnsaved(reason);
  auto finished = std::move(currentSession_);
  // The manifest, directory and frame count are read before the journal is moved, again by the
  // order of the braces. The journal travels with the manifest so that save can decide when to
  // discard it.
  Unsaved unsaved{finished->manifest(env_.wallClock(), env_.monotonicClock()), finished->directory,
                  finished->frameCount, std::move(finished->journal)};
  const bool saved = save(std::move(unsaved), reason);
  if (atLimit) statusText_ = "Stopped at the " + limitText() + " limit: " + (saved ? "saved" : "save failed");
  else statusText_ = saved ? "Saved" : "Save failed";
  publishCounts();
}

bool EasyAutomationRecorder::save(Unsaved unsaved, const std::string& reason) {
  // A reference into unsaved, so the failure is logged before unsaved is moved to the list;
  // afterwards it would refer to a moved-from manifest.
  const auto& m = unsaved.manifest;
  auto saved = EasyAutomationRecordingSession::save(m, unsaved.directory);
  if (!saved) {
    logger().error("[EasyAutomationRecorder] save failed id=%{public}s events=%ld error=%{public}s", m.id,
                   static_cast<std::int64_t>(m.events.size()), saved.error());
    // Kept in memory: the next start or stop of a recording writes it.
    unsaved_.push_back(std::move(unsaved));
    return false;
  }
  lastSavedURL_ = *saved;
  // Discarded only once the manifest is saved. After a failure the journal stays with the kept
  // recording.
  if (unsaved.journal) unsaved.journal->discard();
  logger().info(
      "[EasyAutomationRecorder] stopped id=%{public}s events=%ld frames=%ld manifest=%{public}s reason=%{public}s",
      m.id, static_cast<std::int64_t>(m.events.size()), unsaved.frames, saved->string(), reason);
  return true;
}

void EasyAutomationRecorder::writeUnsaved(const std::string& reason) {
  // The list is taken out first because save appends failures to unsaved_, and growing a vector
  // while looping over it would invalidate the loop. With three pending and only the second
  // failing, unsaved_ ends up holding just that one.
  auto pending = std::move(unsaved_);
  unsaved_.clear();
  for (auto& u : pending) save(std::move(u), reason);
}

// Gives none for a missing frame, a throttled one or a failed write, and callers record their
// event in each case. force skips only the throttle.
std::optional<EasyAutomationRecordedFrame> EasyAutomationRecorder::captureFrameIfNeeded(
    const std::optional<QImage>& frame, EasyAutomationRecordingSession& session, std::int64_t eventSequence,
    const std::string& reason, bool force) {
  if (!frame) {
    logger().info("[EasyAutomationRecorder] frame skipped reason=no-frame eventSequence=%ld captureReason=%{public}s",
                  eventSequence, reason);
    return std::nullopt;
  }
  const double at = now();
  const auto monotonicAt = env_.monotonicClock();
  // Only an interval under 200 ms is throttled: after a capture at 1000 ms, an unforced one at
  // 1150 ms is skipped and one at 1200 ms is taken.
  if (!force && lastFrameCaptureTime_ && monotonicAt - *lastFrameCaptureTime_ < std::chrono::milliseconds(200)) {
    logger().debug("[EasyAutomationRecorder] frame throttled eventSequence=%ld captureReason=%{public}s", eventSequence,
                   reason);
    return std::nullopt;
  }
  auto written = session.writeFrame(*frame, eventSequence, at);
  if (!written) {
    logger().error("[EasyAutomationRecorder] frame write failed eventSequence=%ld reason=%{public}s error=%{public}s",
                   eventSequence, reason, written.error().description());
    return std::nullopt;
  }
  // Set only after a successful write, so a failed one does not hold back the next try. Forced
  // frames set it too and so delay the next unforced one.
  lastFrameCaptureTime_ = monotonicAt;
  logger().info(
      "[EasyAutomationRecorder] frame captured eventSequence=%ld path=%{public}s width=%ld height=%ld reason=%{public}s",
      eventSequence, written->relativePath, written->width, written->height, reason);
  return *written;
}

void EasyAutomationRecorder::appendEvent(EasyAutomationRecordedEvent event) {
  auto& session = *currentSession_;
  // Replaces whatever the caller set, so sequences follow the position in the session: 1, 2, 3 and
  // on without gaps.
  event.sequence = static_cast<std::int64_t>(session.events.size()) + 1;
  // Read after the key frame, each from the clock on its own.
  event.timestamp = now();
  event.elapsedMilliseconds = session.millisecondsSinceStart(env_.monotonicClock());
  const auto json = event.toJSON();
  // Counted whether or not the journal write works, since the manifest is built from the events in
  // memory.
  manifestBytes_ += manifestCost(json);
  // After a failed write the journal keeps what it has (a crash then loses
  // only the rest) and the recording goes on in memory.
  if (session.journal && session.journal->failure().empty() && !session.journal->append(json))
    logger().error("[EasyAutomationRecorder] journal write failed id=%{public}s sequence=%ld error=%{public}s",
                   session.id, event.sequence, session.journal->failure());
  // The move comes last because the JSON and the log line above still read the event.
  session.events.push_back(std::move(event));
}

// Without a session the last counts stay as they are, and changed is emitted either way.
void EasyAutomationRecorder::publishCounts() {
  if (currentSession_) {
    eventCount_ = static_cast<std::int64_t>(currentSession_->events.size());
    frameCount_ = currentSession_->frameCount;
  }
  emit changed();
}

}  // namespace velmora
