/*
 * Publishes two notifications about input: pointer feedback, and a detailed record of observed
 * input for the automation recorder. Feedback is checked for finite numbers, thinned out for rapid
 * moves and posted later through the services' async call. Observed input is built only while the
 * recorder is active and posted directly within the call.
 */
#include "Bluetooth/HIDInputNotifications.h"

#include <any>
#include <chrono>
#include <cmath>

#include "Bluetooth/BluetoothHIDServices.h"
#include "Bluetooth/BluetoothPairingNotifications.h"
#include "Bluetooth/HIDInputSurface.h"
#include "Bluetooth/HIDInputText.h"
#include "Platform/Queues/NotificationCenter.h"
#include "Shared/EasyAutomationRecorderActivity.h"

namespace velmora {

using namespace hidlog;

namespace {

// A length above 1 means an entry already follows the opening bracket, so a comma is needed.
// Entries a=1 and b=2 give ["a": "1", "b": "2"]; quotes inside values are not escaped.
std::string dictionaryDescription(const std::map<std::string, std::string>& details) {
  if (details.empty()) return "[:]";
  std::string out = "[";
  for (const auto& [key, value] : details) out += (out.size() > 1 ? ", \"" : "\"") + key + "\": \"" + value + "\"";
  return out + "]";
}

}  // namespace

bool HIDInputNotifications::recorderActive() const { return recorder_.isActive(); }

// Kinds listed here are rate limited; a new continuous move kind must be added or each of its
// events is posted.
bool HIDInputNotifications::isHighFrequencyPointerFeedback(std::string_view kind) {
  return kind == "liveMove" || kind == "liveMoveAbsolute" || kind == "clutchMove" || kind == "clutchMoveAbsolute" ||
         kind == "dragMove" || kind == "dragMoveAbsolute";
}

void HIDInputNotifications::postPointerFeedback(const std::string& kind, QPointF p) {
  const QSizeF surface = surface_.pointerSurfaceSize();
  // Comes before the rate limit, so a rejected point does not use up the slot of a good one.
  if (!std::isfinite(p.x()) || !std::isfinite(p.y()) || !std::isfinite(surface.width()) ||
      !std::isfinite(surface.height())) {
    services_.log("[PointerFeedback] skipped non-finite feedback kind=" + kind + " point=" + point(p) +
                  " surface=" + InputSurfaceDiagnostics::pairString(surface.width(), surface.height()));
    return;
  }
  if (isHighFrequencyPointerFeedback(kind)) {
    const double now = services_.now();
    // All the listed kinds share one timestamp. After a post at 10.000, a move at 10.020 is
    // dropped for good and one at 10.040 passes, since the gap must reach about 0.033.
    if (now - lastHighFrequencyPointerFeedbackAt_ < 1.0 / 30.0) return;
    lastHighFrequencyPointerFeedbackAt_ = now;
  }
  // Kind and point are copied because the caller's arguments may be gone when the block runs; this
  // object must still exist then. The size is read afresh, so it describes the surface at posting
  // time.
  services_.async([this, kind, p] {
    const QSizeF size = surface_.pointerSurfaceSize();
    center_.post(NotificationName::easyBluetoothPointerFeedback, nullptr,
                 {{"kind", kind}, {"x", p.x()}, {"y", p.y()}, {"width", size.width()}, {"height", size.height()}});
  });
}

void HIDInputNotifications::postAutomationInputObserved(const std::string& kind, const std::string& phase,
                                                        const std::string& source, const DesktopInputEvent* event,
                                                        const PointerInputMapping* mapping,
                                                        std::optional<QPointF> phonePoint,
                                                        std::optional<std::uint8_t> buttons,
                                                        const std::map<std::string, std::string>& details) {
  if (!recorderActive()) return;
  // A std::any gives its value back only under the exact stored type, hence the casts to
  // std::int64_t; changing a type here breaks readers that cast to the old one.
  std::map<std::string, std::any> info{
      {"kind", kind},
      {"phase", phase},
      {"source", source},
      {"timestamp", std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count()},
      {"displayRotationDegrees", static_cast<std::int64_t>(surface_.rotationDegrees())},
      {"absolutePointerTransportEnabled", absolutePointerTransport_()},
      {"pointerSurfaceWidth", surface_.pointerSurfaceSize().width()},
      {"pointerSurfaceHeight", surface_.pointerSurfaceSize().height()},
      {"virtualPointerPointX", surface_.virtualPointerPoint().x()},
      {"virtualPointerPointY", surface_.virtualPointerPoint().y()},
      {"details", details},
  };
  if (buttons) info["buttons"] = static_cast<std::int64_t>(*buttons);
  // Keys for absent optional data are left out, not filled with defaults, so readers must test for
  // them.
  if (event) {
    info["eventType"] = std::to_string(event->type);
    info["eventNumber"] = static_cast<std::int64_t>(event->number);
    info["eventLocationInWindowX"] = event->locationX;
    info["eventLocationInWindowY"] = event->locationY;
  }
  std::optional<QPointF> phone = phonePoint;
  // An explicit phone point wins over the mapping's own; with neither, the keys are missing and
  // the log says "nil".
  if (!phone && mapping) phone = mapping->phonePoint;
  if (phone) {
    info["phonePointX"] = phone->x();
    info["phonePointY"] = phone->y();
  }
  if (mapping) {
    // Normalizing turns a negative extent round: x 100 with width -40 becomes x 60 with width 40.
    const QRectF frame = mapping->surfaceFrameInWindow.normalized();
    info["localPointX"] = mapping->localPoint.x();
    info["localPointY"] = mapping->localPoint.y();
    info["normalizedPointX"] = mapping->normalizedPoint.x();
    info["normalizedPointY"] = mapping->normalizedPoint.y();
    info["surfaceFrameInWindowX"] = frame.x();
    info["surfaceFrameInWindowY"] = frame.y();
    info["surfaceFrameInWindowWidth"] = frame.width();
    info["surfaceFrameInWindowHeight"] = frame.height();
  }
  // This is the surface's current frame, kept under separate keys from the frame the mapping
  // carries.
  if (surface_.frameInWindow()) {
    const QRectF frame = surface_.frameInWindow()->normalized();
    info["inputSurfaceFrameInWindowX"] = frame.x();
    info["inputSurfaceFrameInWindowY"] = frame.y();
    info["inputSurfaceFrameInWindowWidth"] = frame.width();
    info["inputSurfaceFrameInWindowHeight"] = frame.height();
  }
  services_.log(F("[EasyAutomationInput] observed kind=%@ phase=%@ source=%@ mapped=%@ phone=%@ details=%@", kind,
                  phase, source, mapping != nullptr, phone ? point(*phone) : std::string("nil"),
                  dictionaryDescription(details)));
  // The map is moved out here, so nothing may read it afterwards.
  center_.post(NotificationName::easyAutomationInputObserved, sender_, std::move(info));
}

}  // namespace velmora
