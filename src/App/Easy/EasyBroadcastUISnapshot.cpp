/*
 * Turns the state reported by the broadcast shell into the badge, detail and overlay texts of the
 * Easy page. The builder reads the shell once, cleans the frame age, then picks one row of texts
 * by stream health. Frame ages pass through one sanitizing function, which also logs what it did
 * with them, before they are stored or formatted. Nothing is kept between calls, so a snapshot is
 * as current as the shell was when it was made.
 */
#include "App/Easy/EasyBroadcastUISnapshot.h"

#include <cmath>

#include "App/Easy/EasyModeServices.h"
#include "Utilities/FrameDropDiagnostics.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

std::string toString(EasyBroadcastUISnapshot::Kind kind) {
  using Kind = EasyBroadcastUISnapshot::Kind;
  switch (kind) {
    case Kind::idle: return "idle";
    case Kind::listening: return "listening";
    case Kind::connecting: return "connecting";
    case Kind::live: return "live";
    case Kind::stale: return "stale";
    case Kind::paused: return "paused";
    case Kind::ended: return "ended";
    case Kind::disconnected: return "disconnected";
    case Kind::failed: return "failed";
  }
  return "idle";
}

namespace {

// Spells out the non-finite values itself, so the log shows "nan", "inf" or "-inf" as the raw age
// that was dropped.
std::string plainText(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return shortestDecimalText(value);
}

std::string twoDecimals(double value) { return FrameDropDiagnostics::format(value, 2); }

constexpr const char* waitingGuidance = "Wake iPhone · Open companion · Tap Start Screen";

}  // namespace

// An absent, NaN or infinite age becomes no age, a negative one becomes 0 and any other is
// returned unchanged: -0.25 gives 0.0, 12.6 stays 12.6. The source text serves only the log. The
// absent case has to be tested first because the later checks dereference the value.
std::optional<double> EasyBroadcastUISnapshot::sanitizedFrameAge(std::optional<double> value,
                                                                 const std::string& source) {
  const auto& log = VelmoraLogger::easyMode();
  if (!value) {
    log.debug("[EasyBroadcastUISnapshot] frame age omitted source=%{public}s branch=nil", source);
    return std::nullopt;
  }
  if (!std::isfinite(*value)) {
    log.info("[EasyBroadcastUISnapshot] frame age sanitized source=%{public}s branch=nonFinite raw=%{public}s", source,
             plainText(*value));
    return std::nullopt;
  }
  if (*value < 0) {
    log.info("[EasyBroadcastUISnapshot] frame age clamped source=%{public}s branch=negative raw=%{public}s", source,
             twoDecimals(*value));
    return 0.0;
  }
  log.debug("[EasyBroadcastUISnapshot] frame age accepted source=%{public}s branch=finite age=%{public}s", source,
            twoDecimals(*value));
  return value;
}

// Rounds to whole seconds, so 12.6 reads "13s" and 0.4 reads "0s". It sanitizes the age again,
// which leaves an already cleaned value unchanged but writes another log line.
std::string EasyBroadcastUISnapshot::formatAge(double age) {
  auto sanitized = sanitizedFrameAge(age, "formatAge");
  if (!sanitized) {
    VelmoraLogger::easyMode().info("[EasyBroadcastUISnapshot] formatAge fallback branch=unavailable");
    return "n/a";
  }
  // std::round halves away from zero; ages past the 64-bit range have no
  // whole-second form and read as unavailable.
  double rounded = std::round(*sanitized);
  // As a double this literal is 2 to the power of 63, one past the largest 64-bit integer. The
  // comparison therefore includes equality: converting that value in the cast below would be
  // undefined.
  if (rounded >= 9223372036854775807.0) return "n/a";
  return std::to_string(static_cast<std::int64_t>(rounded)) + "s";
}

EasyBroadcastUISnapshot EasyBroadcastUISnapshot::make(const EasyBroadcastShellPort& stream,
                                                      std::chrono::system_clock::time_point now) {
  EasyBroadcastUISnapshot snapshot;
  auto frameAge = stream.frameAgeSeconds();
  auto receivedAt = stream.lastFrameReceivedAt();
  // Tests whether an age is present, not its value, so a reported age of 0 still wins over the
  // receive time.
  std::string origin = frameAge ? "frameAgeSeconds" : "lastFrameReceivedAt";
  std::optional<double> raw = frameAge;
  // The system clock can be set back between the frame and now, which makes this difference
  // negative; sanitizing then clamps it to 0.
  if (!raw && receivedAt) raw = std::chrono::duration<double>(now - *receivedAt).count();
  if (auto event = stream.lastBroadcastEvent()) snapshot.lastLifecycleEvent = event->event;
  snapshot.isListening = stream.isListening();

  auto health = stream.streamHealth();
  using HealthKind = BroadcastStreamHealth::Kind;
  // A stale stream takes its age from the health value in its own case below, so the shell's age
  // is left out even when the health value has none.
  if (health.kind != HealthKind::stale) snapshot.lastFrameAgeSeconds = sanitizedFrameAge(raw, origin);
  // An empty reason counts as absent here, so the overlay message does not end up blank.
  auto reasonOr = [&](const char* fallback) {
    return health.reason && !health.reason->empty() ? *health.reason : std::string(fallback);
  };
  // One row of the table; the overlay texts are absent without a title.
  auto row = [&](Kind kind, std::string badge, std::string detail, std::optional<std::string> title = std::nullopt,
                 std::optional<std::string> message = std::nullopt,
                 std::optional<std::string> guidance = std::nullopt) {
    snapshot.kind = kind;
    snapshot.statusBadge = std::move(badge);
    snapshot.statusDetail = std::move(detail);
    snapshot.overlayTitle = std::move(title);
    snapshot.overlayMessage = std::move(message);
    snapshot.overlayGuidance = std::move(guidance);
  };
  // Each case writes all six text and kind fields through row. The first four pass no title,
  // message or guidance, which leaves the overlay absent.
  switch (health.kind) {
    case HealthKind::idle: row(Kind::idle, "Waiting for broadcast", "Waiting for connection"); break;
    case HealthKind::listening: row(Kind::listening, "Waiting for broadcast", "Waiting for connection"); break;
    case HealthKind::connecting: row(Kind::connecting, "Waiting for broadcast", "Waiting for connection"); break;
    case HealthKind::live: row(Kind::live, "Mobile App Live", "streaming"); break;
    case HealthKind::broadcastPaused:
      row(Kind::paused, "Paused", "broadcast paused", "Mobile App paused", "The companion reported a paused broadcast.",
          "Wake iPhone · Resume the broadcast");
      break;
    case HealthKind::stale: {
      // Must be set before the branch below, which reads it to choose the wording. An age of 12.6
      // gives "frozen frame" and "Last frame 13s."; an absent or non-finite one gives "awaiting
      // first frame".
      snapshot.lastFrameAgeSeconds = sanitizedFrameAge(health.lastFrameAge, "streamHealth.stale.lastFrameAge");
      std::string reason = health.staleReason.diagnosticDescription();
      const char* guidance = "Wake iPhone · Open companion · Resume Start Screen";
      if (!snapshot.lastFrameAgeSeconds)
        row(Kind::stale, "Stale", "awaiting first frame", "No video frame yet",
            "Easy connected to the mobile app, but no video frame has reached this computer yet (" + reason + ")." +
                " No frame has reached Easy yet.",
            guidance);
      else
        row(Kind::stale, "Stale", "frozen frame", "Video stalled",
            "The last frame is still visible. The App stopped sending fresh video (" + reason + ")." + " Last frame " +
                formatAge(*snapshot.lastFrameAgeSeconds) + ".",
            guidance);
      break;
    }
    case HealthKind::broadcastEnded:
      // Only an absent reason takes the fallback here.
      row(Kind::ended, "Ended", "broadcast ended", "Broadcast ended",
          health.reason ? *health.reason : "The broadcast ended. Easy is still listening for the next session.",
          waitingGuidance);
      break;
    // The badge is the same as for idle, listening and connecting; the kind, the detail and the
    // overlay set this state apart.
    case HealthKind::disconnected:
      row(Kind::disconnected, "Waiting for broadcast", "receiver listening for reconnect", "App disconnected",
          reasonOr("The TCP connection closed. Easy is waiting for the next broadcast connection."), waitingGuidance);
      break;
    case HealthKind::failed:
      row(Kind::failed, "Fail", "receiver error", "Mobile App failed",
          reasonOr("The mobile app reported a sender or receiver failure."), "Reopen companion · Start Screen again");
      break;
  }
  return snapshot;
}

// Leaves out the overlay texts and isListening. An absent age or event is written as "n/a", and
// formatting a present age adds log lines of its own.
std::string EasyBroadcastUISnapshot::logSummary() const {
  return "kind=" + toString(kind) + " badge=" + statusBadge + " detail=" + statusDetail +
         " frameAge=" + (lastFrameAgeSeconds ? formatAge(*lastFrameAgeSeconds) : std::string("n/a")) +
         " lifecycle=" + (lastLifecycleEvent ? *lastLifecycleEvent : std::string("n/a"));
}

}  // namespace velmora
