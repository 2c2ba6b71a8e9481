/*
 * Lists recorded sessions from disk and plays one back by sending its input events to a target at
 * the recorded spacing. A refresh walks the storage root and turns each session folder into a
 * summary, while play reads the manifest again and keeps the replayable events in a Run. From then
 * on control moves through callbacks on the main queue: startPass resets the position,
 * continuePass sends or waits, and endPass queues another pass or finishes. The Run and the engine
 * hold each other while a replay is under way, so each path that ends one has to drop the Run's
 * pointer to the engine. Cancelling works through the Run's token, which the callbacks check
 * before they go on.
 */
#include "Automation/EasyAutomationReplayEngine.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>
#include <system_error>

#include "Automation/EasyAutomationHIDReplayTarget.h"
#include "Automation/EasyAutomationRecordingJournal.h"
#include "Automation/EasyAutomationStorage.h"
#include "Platform/Core/FileSafety.h"
#include "Platform/Queues/CancellationToken.h"
#include "Platform/Queues/MainQueue.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

const Logger& logger() { return VelmoraLogger::automation(); }

// Formats the details for log lines in the map's key order, so a=1 and b=2 give ["a": "1", "b":
// "2"] and an empty map gives []. A size above 1 means that something already follows the opening
// bracket, so a comma is due.
std::string detailsText(const std::map<std::string, std::string>& details) {
  std::string out = "[";
  for (const auto& [key, value] : details) {
    if (out.size() > 1) out += ", ";
    out += "\"" + key + "\": \"" + value + "\"";
  }
  return out + "]";
}

// A single timer takes at most this long; longer waits run in steps.
constexpr std::int64_t longestTimerMilliseconds = 24LL * 60 * 60 * 1000;

// b - a without overflow, saturated.
std::int64_t gap(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // The subtraction can only overflow when the signs differ, so comparing a and b tells which end
  // to saturate to. With a = -1 and b at the largest value, the result stays at the largest value
  // instead of wrapping to a negative wait.
  if (__builtin_sub_overflow(b, a, &out))
    return b > a ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

// The whole file, decoded; read afresh on every call, as the recorder wrote
// it: a regular file in a real folder, no link, no larger than the cap. The
// error starts with the reason a person is shown.
std::expected<EasyAutomationReplayManifest, std::string> readManifest(const std::filesystem::path& path) {
  struct stat st {};
  // This check only gives an oversized file a message with its size; the read below is given the
  // same cap. lstat looks at a link itself, so a link is not a regular file here and goes on to
  // readPrivateFile.
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uintmax_t>(st.st_size) > EasyAutomationReplayEngine::maximumManifestBytes) {
    char text[96];
    std::snprintf(text, sizeof text, "manifest too large (%.1f MiB, limit %zu MiB)",
                  static_cast<double>(st.st_size) / (1024 * 1024),
                  EasyAutomationReplayEngine::maximumManifestBytes / (1024 * 1024));
    return std::unexpected(std::string(text));
  }
  std::string error;
  auto bytes = readPrivateFile(path.parent_path(), path.filename().string(),
                               EasyAutomationReplayEngine::maximumManifestBytes, error);
  if (!bytes) return std::unexpected("manifest unreadable: " + error);
  auto decoded = EasyAutomationReplayManifest::decode(*bytes);
  if (!decoded) return std::unexpected("manifest not parseable: " + decoded.error());
  return decoded;
}

// The start time a folder's name holds, for a session without a manifest.
double startFromFolderName(const std::string& name) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // All six numbers must match, or the result is 0, which sorts the session behind those with a
  // later start. The name easy-automation-20240102-030405 gives 2 January 2024, 03:04:05, read as
  // UTC by timegm. Text after the sixth number is ignored.
  if (std::sscanf(name.c_str(), "easy-automation-%4d%2d%2d-%2d%2d%2d", &y, &mo, &d, &h, &mi, &sec) != 6) return 0;
  std::tm utc{};
  // std::tm counts years from 1900 and months from 0, so 2024 and 1 become 124 and 0.
  utc.tm_year = y - 1900;
  utc.tm_mon = mo - 1;
  utc.tm_mday = d;
  utc.tm_hour = h;
  utc.tm_min = mi;
  utc.tm_sec = sec;
  return static_cast<double>(::timegm(&utc));
}

// Builds the list entry for a folder whose manifest gave nothing usable. The folder name stands in
// for the id and supplies the start time, so the entry still has a place in the sorted list.
EasyAutomationReplaySessionSummary damagedSession(const std::filesystem::path& directory, std::string damage) {
  const std::string name = directory.filename().string();
  return {.id = name,
          .manifestURL = directory / EasyAutomationStorage::manifestFileName,
          .directoryURL = directory,
          .startedAt = startFromFolderName(name),
          .damage = std::move(damage)};
}

}  // namespace

// The state of one replay, shared by its queued callbacks. Each replay gets its own Run and token,
// so a late callback of a replaced replay sees its own cancelled token and cannot move the new one
// along.
struct EasyAutomationReplayEngine::Run {
  std::shared_ptr<CancellationToken> token = std::make_shared<CancellationToken>();
  std::shared_ptr<EasyAutomationReplayTarget> target;
  EasyAutomationReplaySessionSummary summary;
  std::vector<EasyAutomationReplayEvent> events;
  bool loop = false;
  // Counts passes from 1 once the first has started; 0 means that none has.
  std::int64_t pass = 0;
  // The next event to send. It moves on only after a send, so during a wait it still names the
  // event being waited for.
  std::size_t index = 0;
  // Recorded time of the last event sent in this pass, or 0 at its start. It is not a clock
  // reading.
  std::int64_t previous = 0;
  std::int64_t longestWait = 0;
  // What the reports sent so far leave down on the phone, and where the
  // pointer was last.
  bool keysDown = false;
  bool buttonsDown = false;
  bool consumerDown = false;
  EasyAutomationReplayPoint lastPoint;
  // Held from the task's first step to its end.
  std::shared_ptr<EasyAutomationReplayEngine> engine;
};

std::shared_ptr<EasyAutomationReplayEngine> EasyAutomationReplayEngine::make() { return make(Environment{}); }

std::shared_ptr<EasyAutomationReplayEngine> EasyAutomationReplayEngine::make(Environment environment) {
  // The constructor is private, so std::make_shared cannot reach it. The engine must be owned by a
  // shared_ptr, because play relies on weak_from_this, which would otherwise be empty and leave
  // the queued start with nothing to run.
  return std::shared_ptr<EasyAutomationReplayEngine>(new EasyAutomationReplayEngine(environment));
}

EasyAutomationReplayEngine::EasyAutomationReplayEngine(Environment environment) : env_(environment) {
  if (!env_.mainQueue) env_.mainQueue = &MainQueue::shared();
}

EasyAutomationReplayEngine::~EasyAutomationReplayEngine() = default;

// The event must have an input, since it is dereferenced unchecked; execute tests for that first.
// Sequence 7 of kind pointer and phase down gives automation-replay-7-pointer-down. The pass is
// not part of the id, so a loop repeats the same ids.
std::string EasyAutomationReplayEngine::requestID(const EasyAutomationReplayEvent& event) {
  const auto& in = *event.input;
  return "automation-replay-" + std::to_string(event.sequence) + "-" + in.kind + "-" + in.phase;
}

std::expected<EasyAutomationReplaySessionSummary, std::string> EasyAutomationReplayEngine::loadSessionSummary(
    const std::filesystem::path& manifestURL, const std::filesystem::path& directory) {
  auto manifest = readManifest(manifestURL);
  if (!manifest) return std::unexpected(manifest.error());
  EasyAutomationReplaySessionSummary summary{.id = manifest->id,
                                             .manifestURL = manifestURL,
                                             .directoryURL = directory,
                                             .startedAt = manifest->startedAt,
                                             .durationMilliseconds = manifest->durationMilliseconds,
                                             .eventCount = static_cast<std::int64_t>(manifest->events.size())};
  // Uses the same test as the filter in play, so this count matches the number of events a replay
  // of the same file would send.
  for (const auto& event : manifest->events)
    if (event.input && event.input->isReplayable()) ++summary.replayableEventCount;
  return summary;
}

void EasyAutomationReplayEngine::refreshSessions(const std::string& reason) {
  // Any failure of the listing as a whole empties the list, so no sessions from an earlier refresh
  // stay beside the failed status. Trouble with a single session does not come here; it becomes a
  // damaged entry.
  auto fail = [&](const std::string& error) {
    sessions_.clear();
    statusText_ = "Refresh failed";
    logger().error("[EasyAutomationReplay] refresh failed reason=%{public}s error=%{public}s", reason, error);
    emit changed();
  };
  auto root = EasyAutomationStorage::automationRootDirectory(false);
  if (!root) return fail(root.error());
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link at the root still counts as existing
  // and does not pass for an empty store.
  if (!std::filesystem::exists(std::filesystem::symlink_status(*root, ec))) {
    sessions_.clear();
    statusText_ = "No recordings";
    logger().info("[EasyAutomationReplay] refresh complete reason=%{public}s branch=no-root root=%{public}s", reason,
                  root->string());
    emit changed();
    return;
  }
  std::vector<EasyAutomationReplaySessionSummary> found;
  std::filesystem::directory_iterator it(*root, ec);
  if (ec) return fail(ec.message() + ": " + root->string());
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto entry = it->path();
    if (entry.filename().string().starts_with('.')) continue;
    // A session is a real folder under the root, never a link to one elsewhere.
    std::error_code statError;
    // is_directory follows a link to its target, so the separate symlink test is what keeps linked
    // folders out.
    if (!it->is_directory(statError) || it->is_symlink(statError)) {
      logger().debug("[EasyAutomationReplay] session skipped reason=not-a-folder directory=%{public}s", entry.string());
      continue;
    }
    const auto manifest = entry / EasyAutomationStorage::manifestFileName;
    // Repair is tried only when there is no entry at all under the manifest's name. A manifest
    // that exists but cannot be read is left as it is and reported as damaged further down.
    if (!std::filesystem::exists(std::filesystem::symlink_status(manifest, statError))) {
      auto recovered = EasyAutomationRecordingJournal::recover(entry);
      // Busy means the session is still being recorded, so it is left out of the list rather than
      // shown as damaged. Other recovery failures do get an entry.
      if (!recovered && recovered.error().kind == EasyAutomationRecordingJournal::RecoveryFailure::busy) {
        logger().debug("[EasyAutomationReplay] session skipped reason=recording directory=%{public}s", entry.string());
        continue;
      }
      if (!recovered) {
        const bool noJournal = recovered.error().kind == EasyAutomationRecordingJournal::RecoveryFailure::missing;
        const std::string damage =
            noJournal ? "missing manifest" : "unfinished, not repaired: " + recovered.error().reason;
        logger().error("[EasyAutomationReplay] session damaged directory=%{public}s reason=%{public}s", entry.string(),
                       damage);
        found.push_back(damagedSession(entry, damage));
        continue;
      }
      logger().info("[EasyAutomationReplay] session repaired directory=%{public}s events=%ld droppedLines=%ld",
                    entry.string(), recovered->events, recovered->droppedLines);
    }
    // A repaired session goes through the same read as an ordinary one, so it too can still end up
    // as damaged.
    auto summary = loadSessionSummary(manifest, entry);
    if (!summary) {
      logger().error("[EasyAutomationReplay] session damaged manifest=%{public}s reason=%{public}s", manifest.string(),
                     summary.error());
      found.push_back(damagedSession(entry, summary.error()));
      continue;
    }
    found.push_back(std::move(*summary));
  }
  // A failed increment also turns the iterator into the end iterator, so the loop ends just as it
  // does after the last entry. Only ec tells the two apart, and a listing cut short is discarded
  // rather than shown as complete.
  if (ec) return fail(ec.message() + ": " + root->string());
  // Newest first; sessions with equal start times keep the order in which the directory gave them.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.startedAt > b.startedAt; });
  sessions_ = std::move(found);
  // Damaged entries stay in the list but do not count here, so a list holding nothing else still
  // reads "No recordings".
  const bool anyReadable = std::ranges::any_of(sessions_, [](const auto& s) { return !s.isDamaged(); });
  statusText_ = anyReadable ? "Ready" : "No recordings";
  logger().info("[EasyAutomationReplay] refresh complete reason=%{public}s sessions=%ld", reason,
                static_cast<std::int64_t>(sessions_.size()));
  emit changed();
}

void EasyAutomationReplayEngine::play(const EasyAutomationReplaySessionSummary& session, bool loop,
                                      std::shared_ptr<EasyAutomationReplayTarget> bluetoothHIDPanel) {
  // The running replay is stopped before the new session is checked, so it ends even when the new
  // one then turns out to be damaged, unreadable or empty.
  if (isReplaying_) {
    logger().info("[EasyAutomationReplay] replacing active replay current=%{public}s next=%{public}s",
                  currentSessionID_.value_or("nil"), session.id);
    stop("replace-active-replay");
  }
  if (session.isDamaged()) {
    statusText_ = "Cannot replay: " + session.damage;
    logger().error("[EasyAutomationReplay] play failed reason=damaged session=%{public}s error=%{public}s", session.id,
                   session.damage);
    emit changed();
    return;
  }
  // Read again: the events themselves, not the summary's counts.
  auto loaded = readManifest(session.manifestURL);
  if (!loaded) {
    statusText_ = "Load failed: " + loaded.error();
    logger().error("[EasyAutomationReplay] play failed reason=load-manifest session=%{public}s error=%{public}s",
                   session.id, loaded.error());
    emit changed();
    return;
  }
  std::vector<EasyAutomationReplayEvent> events = std::move(loaded->events);
  // Taken before the filter below, so the log can show how many recorded events are not replayed.
  const auto totalEvents = static_cast<std::int64_t>(events.size());
  // In the order recorded: the times only space the events out.
  std::erase_if(events, [](const auto& e) { return !e.input || !e.input->isReplayable(); });
  if (events.empty()) {
    statusText_ = "No input events";
    logger().info("[EasyAutomationReplay] play skipped reason=no-replayable-events session=%{public}s totalEvents=%ld",
                  session.id, totalEvents);
    emit changed();
    return;
  }
  // The public state is complete before changed() goes out, and the first event is sent only from
  // a later turn of the main queue. A caller therefore gets control back before any input reaches
  // the target.
  isReplaying_ = true;
  isLooping_ = loop;
  currentSessionID_ = session.id;
  eventIndex_ = 0;
  eventCount_ = static_cast<std::int64_t>(events.size());
  loopCount_ = 0;
  statusText_ = loop ? "Looping" : "Playing";
  logger().info("[EasyAutomationReplay] play started session=%{public}s loop=%{bool}d replayEvents=%ld totalEvents=%ld "
                "durationMs=%ld",
                session.id, loop, eventCount_, totalEvents, loaded->durationMilliseconds);
  emit changed();

  auto run = std::make_shared<Run>();
  run->target = std::move(bluetoothHIDPanel);
  run->summary = session;
  run->events = std::move(events);
  run->loop = loop;
  // No wait outlasts the whole recording; a negative duration allows none.
  run->longestWait = std::max<std::int64_t>(0, loaded->durationMilliseconds);
  // Only counts for the log, by the limits that continuePass later clamps to. With a duration of
  // 300 ms and events at 100, 50 and 900, the gaps are 100, -50 and 850, so two are reported.
  std::int64_t previous = 0, badGaps = 0;
  for (const auto& event : run->events) {
    const std::int64_t wait = gap(previous, event.elapsedMilliseconds);
    if (wait < 0 || wait > run->longestWait) ++badGaps;
    previous = event.elapsedMilliseconds;
  }
  if (badGaps > 0)
    logger().error("[EasyAutomationReplay] impossible gaps session=%{public}s count=%ld durationMs=%ld; not waited out",
                   session.id, badGaps, loaded->durationMilliseconds);
  replayTask_ = run;
  // The queued start holds the engine weakly, so an engine released before then is simply
  // destroyed. Once the task runs, run->engine takes a strong reference and the replay keeps its
  // engine alive until it ends.
  std::weak_ptr<EasyAutomationReplayEngine> weak = weak_from_this();
  env_.mainQueue->async([weak, run] {
    auto engine = weak.lock();
    if (!engine) return;  // gone before the first step: nothing is sent
    run->engine = engine;
    engine->startPass(run);
  });
}

void EasyAutomationReplayEngine::play(const EasyAutomationReplaySessionSummary& session, bool loop,
                                      HIDCommandPort* bluetoothHIDPanel) {
  play(session, loop, std::make_shared<EasyAutomationHIDReplayTarget>(bluetoothHIDPanel));
}

void EasyAutomationReplayEngine::startPass(const std::shared_ptr<Run>& run) {
  // A stop can arrive between queueing a pass and running it. That stop has already published the
  // end, so all that remains is to drop the engine reference.
  if (run->token->isCancelled()) {
    run->engine.reset();
    return;
  }
  ++run->pass;
  loopCount_ = run->pass;
  eventIndex_ = 0;
  emit changed();
  logger().info("[EasyAutomationReplay] loop started session=%{public}s loopIndex=%ld events=%ld", run->summary.id,
                run->pass, static_cast<std::int64_t>(run->events.size()));
  run->index = 0;
  // The first event waits out its full recorded time in each pass: one recorded at 100 ms is sent
  // 100 ms after the pass starts, in later loops too.
  run->previous = 0;
  continuePass(run);
}

void EasyAutomationReplayEngine::continuePass(const std::shared_ptr<Run>& run) {
  // Events with no wait between them are sent in this loop rather than by nested calls, so a long
  // burst does not deepen the stack.
  while (run->index < run->events.size()) {
    const auto& event = run->events[run->index];
    if (run->token->isCancelled()) {
      logger().info(
          "[EasyAutomationReplay] loop cancelled before event session=%{public}s loopIndex=%ld eventSequence=%ld",
          run->summary.id, run->pass, event.sequence);
      break;
    }
    // Events at 100, 250, 200 and 300 ms in a 300 ms recording wait 100, 150, 0 and 100 ms. The
    // step back to 200 is sent at once, and the next gap is measured from 200, not from 250.
    const std::int64_t delay =
        std::clamp<std::int64_t>(gap(run->previous, event.elapsedMilliseconds), 0, run->longestWait);
    if (delay > 0) {
      logger().debug("[EasyAutomationReplay] sleeping before event session=%{public}s eventSequence=%ld delayMs=%ld",
                     run->summary.id, event.sequence, delay);
      waitThenSend(run, delay);
      return;
    }
    // False means sendNext has already finished the replay, so endPass must not run as well and
    // publish a second end.
    if (!sendNext(run)) return;
  }
  endPass(run);
}

void EasyAutomationReplayEngine::waitThenSend(const std::shared_ptr<Run>& run, std::int64_t milliseconds) {
  const std::int64_t step = std::min(milliseconds, longestTimerMilliseconds);
  // A wait of 100,000,000 ms runs as one timer of 86,400,000 ms and another of 13,600,000 ms. The
  // callback holds the Run, which in turn holds the engine, so both outlive the timer.
  run->token->sleep(*env_.mainQueue, std::chrono::milliseconds(step), [run, rest = milliseconds - step] {
    auto engine = run->engine;
    if (!engine) return;
    // endPass drops the engine reference for a cancelled Run without reporting the end again.
    if (run->token->isCancelled()) return engine->endPass(run);
    if (rest > 0) return engine->waitThenSend(run, rest);
    // The wait is over, so the event is sent directly. Going through continuePass first would
    // compute the same delay again, as previous has not moved yet, and the event would never be
    // sent.
    if (engine->sendNext(run)) engine->continuePass(run);
  });
}

bool EasyAutomationReplayEngine::sendNext(const std::shared_ptr<Run>& run) {
  const auto& event = run->events[run->index];
  // Checked before each event, since the target can go away in the middle of a pass. That ends the
  // whole replay, looping or not, instead of skipping through the remaining events.
  if (!run->target || !run->target->isAvailable()) {
    logger().error(
        "[EasyAutomationReplay] event skipped reason=missing-bluetooth-controller session=%{public}s eventSequence=%ld",
        run->summary.id, event.sequence);
    // Moving the reference out breaks the ownership cycle, while the local copy keeps the engine
    // alive through finishReplay and the return.
    auto keep = std::move(run->engine);
    finishReplay(run, true, "missing-bluetooth-controller");
    return false;
  }
  // Counted from 1 for display and published before the send, so listeners see 3 while the third
  // event is going out.
  eventIndex_ = static_cast<std::int64_t>(run->index) + 1;
  emit changed();
  const EasyAgentCommandResult result = execute(event, *run->target);
  // Noted whether or not the target accepted the event, so a rejected press can at worst lead to
  // an extra release at the end.
  noteHeld(*run, event);
  logger().info(
      "[EasyAutomationReplay] event executed session=%{public}s loopIndex=%ld index=%ld sequence=%ld kind=%{public}s "
      "phase=%{public}s accepted=%{bool}d message=%{public}s",
      run->summary.id, run->pass, eventIndex_, event.sequence, event.kind, event.phase, result.accepted,
      result.message);
  // Waits follow the recorded times and start after the previous send, so time spent sending
  // lengthens the pass and is not caught up.
  run->previous = event.elapsedMilliseconds;
  ++run->index;
  return true;
}

void EasyAutomationReplayEngine::endPass(const std::shared_ptr<Run>& run) {
  // Taking the engine out of the Run ends the cycle on each way out; the loop branch puts it back
  // for the next pass. The local copy keeps the engine alive until this method returns.
  auto engine = std::move(run->engine);
  if (run->token->isCancelled()) return;  // the stop that cancelled it published the end
  if (run->loop) {
    // Each pass starts from the queue, so that a loop that never waits
    // still lets the main thread's other work and timers run between passes.
    run->engine = engine;
    env_.mainQueue->async([run] {
      if (auto e = run->engine) e->startPass(run);
    });
    return;
  }
  finishReplay(run, false, "completed");
}

void EasyAutomationReplayEngine::stop(const std::string& reason) {
  if (!isReplaying_) {
    logger().info("[EasyAutomationReplay] stop skipped reason=not-replaying trigger=%{public}s", reason);
    return;
  }
  logger().info(
      "[EasyAutomationReplay] stop requested reason=%{public}s session=%{public}s eventIndex=%ld eventCount=%ld",
      reason, currentSessionID_.value_or("nil"), eventIndex_, eventCount_);
  // The token is cancelled before the end is published, so callbacks still queued for this Run
  // find it cancelled. The local pointer keeps the Run alive for the release of held input after
  // replayTask_ has been emptied.
  auto run = std::move(replayTask_);
  if (run) run->token->cancel();
  finishReplay(run, true, reason);
}

void EasyAutomationReplayEngine::noteHeld(Run& run, const EasyAutomationReplayEvent& event) {
  if (!event.input) return;
  const auto& in = *event.input;
  if (in.kind == "keyboardReport") {
    const auto keys = in.replayKeys();
    // A report carries the full keyboard state, so each one replaces the earlier value: modifiers
    // 2 with no keys counts as down, and modifiers 0 with an empty list as up.
    run.keysDown = in.detailInt("modifiers").value_or(0) != 0 || (keys && !keys->empty());
  } else if (in.kind == "consumerControl") {
    run.consumerDown = in.detailInt("value").value_or(0) != 0;
  } else if (in.kind == "pointer") {
    if (in.phonePoint) run.lastPoint = *in.phonePoint;
    if (in.phase == "down" || in.phase == "dragStart" || in.phase == "dragMove") run.buttonsDown = true;
    else if (in.phase == "up" || in.phase == "dragEnd") run.buttonsDown = false;
    else run.buttonsDown = in.buttons.value_or(0) != 0;
  }
}

void EasyAutomationReplayEngine::releaseHeld(Run& run, const std::string& reason) {
  if (!run.keysDown && !run.buttonsDown && !run.consumerDown) return;
  if (!run.target || !run.target->isAvailable()) return;  // the link went with it
  const std::string id = "automation-replay-release";
  // Saved because the next line clears the flags. They are cleared before anything is sent, so a
  // further call for the same Run sends nothing.
  const bool consumer = run.consumerDown;
  run.keysDown = run.buttonsDown = run.consumerDown = false;
  // The keyboard and pointer releases go out together even if only one of them was down, whereas
  // the consumer release is sent only when a value was held.
  const auto keys = run.target->automationReplayKeyboardReport(0, {}, id);
  // dragEnd sends the buttons' release whether or not one is down.
  const auto pointer = run.target->automationReplayPointer("dragEnd", run.lastPoint, 0, id);
  if (consumer) run.target->automationReplayConsumerControlValue(0, id);
  logger().info("[EasyAutomationReplay] released held input session=%{public}s reason=%{public}s keyboard=%{bool}d "
                "pointer=%{bool}d",
                run.summary.id, reason, keys.accepted, pointer.accepted);
}

void EasyAutomationReplayEngine::finishReplay(const std::shared_ptr<Run>& run, bool cancelled,
                                              const std::string& reason) {
  // The common end for completion, a stop and a lost target. Held input is released first, while
  // the Run and its target are still at hand.
  if (run) releaseHeld(*run, reason);
  isReplaying_ = false;
  isLooping_ = false;
  replayTask_.reset();
  statusText_ = cancelled ? "Stopped" : "Done";
  // The session id, the loop count and the event position are not reset, so this line and later
  // readers can still see where the replay ended. The next play overwrites them.
  logger().info(
      "[EasyAutomationReplay] finished session=%{public}s cancelled=%{bool}d reason=%{public}s loops=%ld eventIndex=%ld "
      "eventCount=%ld",
      currentSessionID_.value_or("nil"), cancelled, reason, loopCount_, eventIndex_, eventCount_);
  emit changed();
}

EasyAgentCommandResult EasyAutomationReplayEngine::execute(const EasyAutomationReplayEvent& event,
                                                           EasyAutomationReplayTarget& panel) {
  if (!event.input) {
    logger().info("[EasyAutomationReplay] event skipped reason=no-input sequence=%ld", event.sequence);
    // Skipping an event without input counts as accepted, as does an unknown kind below. A known
    // kind that lacks its data is returned as not accepted.
    return {true, "Lifecycle event skipped", {}};
  }
  const auto& in = *event.input;
  const std::string id = requestID(event);
  if (in.kind == "pointer") {
    if (in.phonePoint) return panel.automationReplayPointer(in.phase, *in.phonePoint, in.buttons, id);
    logger().info("[EasyAutomationReplay] pointer skipped reason=missing-phone-point sequence=%ld phase=%{public}s",
                  event.sequence, in.phase);
    return {false, "Pointer event has no phone point", {}};
  }
  if (in.kind == "scroll") {
    if (auto wheel = in.replayWheelDelta()) return panel.automationReplayMouseWheel(*wheel, id);
    logger().info("[EasyAutomationReplay] scroll skipped reason=missing-wheel sequence=%ld details=%{public}s",
                  event.sequence, detailsText(in.details));
    return {false, "Scroll event has no wheel delta", {}};
  }
  if (in.kind == "keyboardReport") {
    auto modifiers = in.detailInt("modifiers");
    auto keys = in.replayKeys();
    // The range is checked before the cast because narrowing would silently change the value: 300
    // would be sent as modifiers 44.
    if (modifiers && *modifiers >= 0 && *modifiers <= 255 && keys)
      return panel.automationReplayKeyboardReport(static_cast<std::uint8_t>(*modifiers), *keys, id);
    logger().info("[EasyAutomationReplay] keyboard skipped reason=missing-report sequence=%ld details=%{public}s",
                  event.sequence, detailsText(in.details));
    return {false, "Keyboard event has no report", {}};
  }
  if (in.kind == "consumerControl") {
    auto value = in.detailInt("value");
    // The same guard for 16 bits: without it, 70000 would go out as 4464.
    if (value && *value >= 0 && *value <= 65535)
      return panel.automationReplayConsumerControlValue(static_cast<std::uint16_t>(*value), id);
    logger().info("[EasyAutomationReplay] consumer skipped reason=missing-value sequence=%ld details=%{public}s",
                  event.sequence, detailsText(in.details));
    return {false, "Consumer event has no value", {}};
  }
  logger().info(
      "[EasyAutomationReplay] event skipped reason=unsupported-kind sequence=%ld kind=%{public}s phase=%{public}s",
      event.sequence, in.kind, in.phase);
  return {true, "Unsupported input skipped", {}};
}

}  // namespace velmora
