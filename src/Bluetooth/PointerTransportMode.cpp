/*
 * Keeps the pointer transport preference and follows a tap from press to release. A press queues
 * an attempt with its mapping and the virtual pointer point, the release completes that attempt,
 * and a clear or a change of preference discards it. Queuing first empties the list, so it holds
 * at most one attempt. Progress goes to the log and, through services_.async, to notification
 * observers. The attempt methods do nothing while the transport is disabled.
 */
#include <any>
#include <chrono>
#include <cmath>

#include "Bluetooth/BluetoothHIDServices.h"
#include "Bluetooth/BluetoothPairingNotifications.h"
#include "Bluetooth/HIDInputSurface.h"
#include "Bluetooth/HIDInputText.h"
#include "Bluetooth/PointerTransportMode.h"
#include "Bluetooth/PointerTransportVariant.h"
#include "Platform/Queues/NotificationCenter.h"

namespace velmora {

using namespace hidlog;

// The variant is kept while the transport is disabled, so it has to be tested together with the
// enabled flag.
bool PointerTransportMode::isAbsolutePointerTransport() const {
  return easyPointerTransportEnabled_ &&
         pointerTransportVariant(easyPointerTransportVariant_) == PointerTransportVariant::absoluteMouse;
}

void PointerTransportMode::setEasyPointerTransportEnabled(bool enabled, const std::string& variant) {
  const auto parsed = pointerTransportVariant(variant);
  const std::string label(canonicalLabel(parsed));
  const bool absolute = parsed == PointerTransportVariant::absoluteMouse;
  // The stored variant is a canonical label, so another spelling of the same variant counts as
  // unchanged. The pending attempt and the calibration then survive.
  if (enabled == easyPointerTransportEnabled_ && label == easyPointerTransportVariant_) {
    services_.log("[PointerSpike] preference unchanged enabled=" + flag(enabled) + " variant=" + label +
                  " absoluteMouseReport=" + flag(absolute));
    return;
  }
  easyPointerTransportEnabled_ = enabled;
  easyPointerTransportVariant_ = label;
  // Cleared directly, because clearPendingPointerTransportTapAttempts returns early once the flag
  // above is false and would leave the attempt behind on disabling. Sequence numbers run on and
  // are not reset.
  pendingPointerTransportAttempts_.clear();
  if (enabled) {
    resetPointerCalibrationInfluence("spike-enabled");
    services_.log("[PointerSpike] enabled variant=" + label + " absoluteMouseReport=" + flag(absolute) +
                  " absoluteReportID=11 closedLoopTapPositioning=true manualRightRealignment=true "
                  "descriptorRequiresForgetAndRepair=" +
                  flag(absolute));
  } else {
    resetPointerCalibrationInfluence("spike-disabled");
    services_.log("[PointerSpike] disabled variant=" + label + " absoluteMouseReport=" + flag(absolute) +
                  "; cleared pending tap attempts");
  }
  postPointerTransportMetricsReset();
}

// A scale of 1.0 leaves distances as they are, and dropping the last actual point keeps an earlier
// calibration from carrying over into the new setting.
void PointerTransportMode::resetPointerCalibrationInfluence(const std::string& reason) {
  pointerTransportScaleX_ = pointerTransportScaleY_ = 1.0;
  lastCalibrationActualPoint_.reset();
  services_.log("[PointerSpike] reset calibration influence reason=" + reason + " scale=(1.000,1.000)");
}

void PointerTransportMode::postPointerTransportMetricsReset() {
  // The task captures this, so the object must still exist when it runs. The variant is read at
  // that moment, not when the task is queued.
  services_.async([this] {
    center_.post(NotificationName::easyPointerTransportMetrics, nullptr,
                 {{"reset", true}, {"variant", easyPointerTransportVariant_}});
  });
}

void PointerTransportMode::capturePointerTransportAttemptIfNeeded(const DesktopInputEvent& event,
                                                                  const PointerInputMapping& mapping) {
  if (!easyPointerTransportEnabled_) return;
  // An attempt still waiting here was not cleared after its tap. Dropping it makes sure that the
  // coming release completes the new press and not the old one.
  if (!pendingPointerTransportAttempts_.empty()) {
    services_.log(F("[PointerSpike] dropping %d stale pending tap attempts before queueing a new one",
                    pendingPointerTransportAttempts_.size()));
    pendingPointerTransportAttempts_.clear();
  }
  const int sequence = pointerTransportNextSequence_++;
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The start time is in seconds since the system clock's epoch. The two empty fields are the
  // mapping and the virtual point at release, which the mouse-up update fills in.
  pendingPointerTransportAttempts_.push_back(PointerTransportAttempt{sequence, now, event.type, mapping, std::nullopt,
                                                                     surface_.virtualPointerPoint(), std::nullopt});
  services_.log(F("[PointerSpike] queued tap sequence=%d variant=%@", sequence, easyPointerTransportVariant_) +
                " window=" + point(mapping.eventLocationInWindow) + " local=" + point(mapping.localPoint) +
                " frame=" + InputSurfaceDiagnostics::rectString(mapping.surfaceFrameInWindow) +
                F(" normalized=(%.4f,%.4f)", mapping.normalizedPoint.x(), mapping.normalizedPoint.y()) +
                " phone=" + point(mapping.phonePoint) + " virtualAtDown=" + point(surface_.virtualPointerPoint()));
  if (easyPointerTransportEnabled_)
    postPointerTransportVisualization("pendingTap", sequence, mapping.phonePoint, mapping.phonePoint,
                                      surface_.virtualPointerPoint(), std::nullopt, "Queued tap attempt");
}

void PointerTransportMode::updatePendingPointerTransportAttemptOnMouseUpIfNeeded(const DesktopInputEvent& event) {
  if (!easyPointerTransportEnabled_) return;
  if (pendingPointerTransportAttempts_.empty()) {
    services_.log("[PointerSpike] leftUp had no pending tap attempt to update");
    return;
  }
  // The mapping can be empty when the release does not land on the surface. The attempt is kept
  // all the same, with the virtual point recorded and mappingAtUp left empty.
  const auto mapping = surface_.pointerInputMapping(event, false);
  auto& attempt = pendingPointerTransportAttempts_.back();
  attempt.mappingAtUp = mapping;
  attempt.virtualPointAtUp = surface_.virtualPointerPoint();
  services_.log(F("[PointerSpike] updated tap sequence=%d on mouseUp ", attempt.sequence) +
                (mapping ? "phoneUp=" + point(mapping->phonePoint) + " virtualAtUp="
                         : std::string("without valid surface mapping virtualAtUp=")) +
                point(surface_.virtualPointerPoint()));
}

void PointerTransportMode::clearPendingPointerTransportTapAttempts(const std::string& reason) {
  if (!easyPointerTransportEnabled_) return;
  if (pendingPointerTransportAttempts_.empty()) {
    services_.log("[PointerSpike] no pending tap attempts to clear reason=" + reason);
    return;
  }
  services_.log(F("[PointerSpike] clearing %d pending tap attempt(s) reason=%@",
                  pendingPointerTransportAttempts_.size(), reason));
  pendingPointerTransportAttempts_.clear();
}

void PointerTransportMode::postPointerTransportVisualization(const std::string& phase, int sequence, QPointF target,
                                                             std::optional<QPointF> mapped,
                                                             std::optional<QPointF> virtualPoint,
                                                             std::optional<QPointF> actual, const std::string& note) {
  // A missing point passes, since it is simply left out of the notification. A point that is
  // present but NaN or infinite stops the whole post, so observers do not receive such
  // coordinates.
  auto finite = [](const std::optional<QPointF>& p) { return !p || isFinite(*p); };
  if (!isFinite(target) || !finite(mapped) || !finite(virtualPoint) || !finite(actual) ||
      !std::isfinite(surface_.pointerSurfaceSize().width()) || !std::isfinite(surface_.pointerSurfaceSize().height())) {
    services_.log("[PointerSpike] visualization skipped non-finite phase=" + phase + " target=" + point(target) +
                  " mapped=" + point(mapped, "nil") + " virtual=" + point(virtualPoint, "nil") +
                  " actual=" + point(actual, "nil") + " surface=" +
                  InputSurfaceDiagnostics::pairString(surface_.pointerSurfaceSize().width(),
                                                      surface_.pointerSurfaceSize().height()));
    return;
  }
  // The points and texts are copied because the caller's values may be gone when the task runs.
  // The variant and the surface size are read at that later moment.
  services_.async([this, phase, sequence, target, mapped, virtualPoint, actual, note] {
    std::map<std::string, std::any> info{
        {"phase", phase},
        {"sequence", static_cast<std::int64_t>(sequence)},
        {"variant", easyPointerTransportVariant_},
        {"targetX", target.x()},
        {"targetY", target.y()},
        {"surfaceWidth", surface_.pointerSurfaceSize().width()},
        {"surfaceHeight", surface_.pointerSurfaceSize().height()},
        {"note", note},
    };
    // Adds both coordinates or neither, so an observer has to check for the keys: without an
    // actual point, actualX and actualY are absent.
    auto add = [&info](const char* x, const char* y, const std::optional<QPointF>& p) {
      if (!p) return;
      info[x] = p->x();
      info[y] = p->y();
    };
    add("mappedX", "mappedY", mapped);
    add("virtualX", "virtualY", virtualPoint);
    add("actualX", "actualY", actual);
    center_.post(NotificationName::easyPointerTransportVisualization, nullptr, std::move(info));
  });
}

// Gives the waiting attempt's number, or else the number the next tap will take. After tap 7 is
// queued this returns 7; once it is cleared it returns 8.
int PointerTransportMode::pointerTransportVisualizationSequence() const {
  return pendingPointerTransportAttempts_.empty() ? pointerTransportNextSequence_
                                                  : pendingPointerTransportAttempts_.back().sequence;
}

}  // namespace velmora
