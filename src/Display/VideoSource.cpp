/*
 * Reduces the differing states of the picture sources to one common health, so a viewer handles a
 * single set of kinds. The two overloads for transport snapshots map the transport's own kind and
 * carry its diagnostic description along as the detail, while the streaming variant derives both
 * from two flags. Nothing here keeps state: a result depends only on the arguments.
 */
#include "Display/VideoSource.h"

#include "Display/BroadcastStreamHealth.h"
#include "Display/IOSScreenCaptureHealth.h"

namespace velmora {

std::string toString(VideoSourceHealth::Kind kind) {
  using Kind = VideoSourceHealth::Kind;
  switch (kind) {
    case Kind::unavailable: return "unavailable";
    case Kind::idle: return "idle";
    case Kind::waiting: return "waiting";
    case Kind::starting: return "starting";
    case Kind::live: return "live";
    case Kind::stale: return "stale";
    case Kind::interrupted: return "interrupted";
    case Kind::disconnected: return "disconnected";
    case Kind::failed: return "failed";
  }
  // Reached only when kind holds a value outside the enumerators. Leaving out a default label lets
  // a compiler that checks enum switches point out a kind added later.
  return "idle";
}

VideoSourceHealth videoSourceHealth(const IOSScreenCaptureHealth& health) {
  using Kind = VideoSourceHealth::Kind;
  using Cable = IOSScreenCaptureHealth::Kind;
  auto common = [&health](Kind kind) { return VideoSourceHealth{kind, health.diagnosticDescription()}; };
  switch (health.kind) {
    case Cable::idle: return common(Kind::idle);
    case Cable::discovering: return common(Kind::waiting);
    case Cable::starting: return common(Kind::starting);
    case Cable::live: return common(Kind::live);
    case Cable::stale: return common(Kind::stale);
    case Cable::interrupted: return common(Kind::interrupted);
    case Cable::disconnected: return common(Kind::disconnected);
    case Cable::failed: return common(Kind::failed);
  }
  return common(Kind::idle);
}

VideoSourceHealth videoSourceHealth(const BroadcastStreamHealth& health) {
  using Kind = VideoSourceHealth::Kind;
  using Broadcast = BroadcastStreamHealth::Kind;
  auto common = [&health](Kind kind) { return VideoSourceHealth{kind, health.diagnosticDescription()}; };
  switch (health.kind) {
    case Broadcast::idle: return common(Kind::idle);
    case Broadcast::listening: return common(Kind::waiting);
    case Broadcast::connecting: return common(Kind::starting);
    case Broadcast::live: return common(Kind::live);
    case Broadcast::broadcastPaused: return common(Kind::interrupted);
    case Broadcast::stale: return common(Kind::stale);
    // An ended broadcast and a lost connection both become disconnected, so only the detail text
    // can still tell them apart.
    case Broadcast::broadcastEnded:
    case Broadcast::disconnected: return common(Kind::disconnected);
    case Broadcast::failed: return common(Kind::failed);
  }
  return common(Kind::idle);
}

VideoSourceHealth streamingVideoSourceHealth(bool isStreaming, bool hasFrame) {
  using Kind = VideoSourceHealth::Kind;
  // hasFrame counts only while streaming: a frame left over after a stop still gives idle.
  if (!isStreaming) return {Kind::idle, "stopped"};
  return hasFrame ? VideoSourceHealth{Kind::live, "streaming"} : VideoSourceHealth{Kind::starting, "connecting"};
}

std::optional<VideoSourceOrientation> VideoSourceOrientation::ofFrame(const QImage& frame) {
  if (frame.isNull()) return std::nullopt;
  // A bare image brings no sender report, so the name stays empty. A 1920x1080 frame gives 1920
  // and 1080 and counts as landscape.
  return VideoSourceOrientation{frame.width(), frame.height(), std::nullopt};
}

}  // namespace velmora
