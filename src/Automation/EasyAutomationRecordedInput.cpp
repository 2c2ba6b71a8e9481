/*
 * Turns the loosely typed payload of an input notification into a typed record and writes that
 * record as JSON. fromNotification looks up each key, insists on three texts and passes the other
 * values through readers that give nothing for what they cannot convert, so one bad optional value
 * does not lose the input. The shape readers build their keys from a prefix and need every part.
 * toJSON leaves out optional values that are absent or not finite.
 */
#include "Automation/EasyAutomationRecordedInput.h"

#include <array>
#include <cmath>

#include "Automation/EasyAutomationNumberText.h"

namespace velmora {

namespace {

// A key that holds an empty any counts as absent, so callers test one null pointer for both cases.
// The result points into the map and is valid only while that entry lives.
const std::any* find(const EasyAutomationRecordedInput::UserInfo& info, const std::string& key) {
  auto it = info.find(key);
  return it == info.end() || !it->second.has_value() ? nullptr : &it->second;
}

// any_cast matches the exact stored type, so a payload holding a const char* gives null here.
const std::string* text(const std::any* value) {
  if (!value) return nullptr;
  return std::any_cast<std::string>(value);
}

// Any arithmetic payload value other than a Boolean, as a double.
std::optional<double> number(const std::any& v) {
  // any_cast does not convert between types, so each accepted type needs its own line, and a type
  // not listed gives no value.
  if (auto d = std::any_cast<double>(&v)) return *d;
  if (auto f = std::any_cast<float>(&v)) return *f;
  if (auto i = std::any_cast<std::int64_t>(&v)) return static_cast<double>(*i);
  if (auto i = std::any_cast<std::uint64_t>(&v)) return static_cast<double>(*i);
  if (auto i = std::any_cast<int>(&v)) return *i;
  if (auto i = std::any_cast<unsigned>(&v)) return *i;
  if (auto i = std::any_cast<long long>(&v)) return static_cast<double>(*i);
  if (auto i = std::any_cast<std::uint8_t>(&v)) return *i;
  if (auto i = std::any_cast<std::int16_t>(&v)) return *i;
  if (auto i = std::any_cast<std::uint16_t>(&v)) return *i;
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> EasyAutomationRecordedInput::intValue(const std::any* value) {
  if (!value) return std::nullopt;
  const std::any& v = *value;
  // 64-bit integers are read directly because a trip through double would round large ones:
  // 9007199254740993 would come back as 9007199254740992.
  if (auto i = std::any_cast<std::int64_t>(&v)) return *i;
  if (auto i = std::any_cast<long long>(&v)) return static_cast<std::int64_t>(*i);
  if (auto i = std::any_cast<std::uint64_t>(&v)) {
    if (*i > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(*i);
  }
  // A text must be a whole integer: "12" gives 12 and "12.5" gives nothing, although a stored
  // double of 12.5 gives 12 below.
  if (auto s = text(value)) return wholeSignedInteger(*s);
  if (auto d = number(v)) {
    // A fraction is cut toward zero; what no 64-bit integer holds is absent.
    if (!std::isfinite(*d) || *d >= 9223372036854775808.0 || *d < -9223372036854775808.0) return std::nullopt;
    // The range check has to come first, as casting a double that does not fit is undefined
    // behaviour. Here -3.7 gives -3.
    return static_cast<std::int64_t>(*d);
  }
  return std::nullopt;
}

// The result may be infinite or NaN, from a stored double or a text such as "inf". It stays in the
// record and is dropped only when toJSON writes the shape.
std::optional<double> EasyAutomationRecordedInput::doubleValue(const std::any* value) {
  if (!value) return std::nullopt;
  if (auto s = text(value)) return wholeCDouble(*s);
  return number(*value);
}

// The prefix "localPoint" reads "localPointX" and "localPointY". If one is missing there is no
// point, rather than one with 0 filled in.
std::optional<EasyAutomationPoint> EasyAutomationRecordedInput::point(const std::string& prefix, const UserInfo& info) {
  auto x = doubleValue(find(info, prefix + "X"));
  auto y = doubleValue(find(info, prefix + "Y"));
  if (!x || !y) return std::nullopt;
  return EasyAutomationPoint{*x, *y};
}

std::optional<EasyAutomationRect> EasyAutomationRecordedInput::rect(const std::string& prefix, const UserInfo& info) {
  auto x = doubleValue(find(info, prefix + "X"));
  auto y = doubleValue(find(info, prefix + "Y"));
  auto w = doubleValue(find(info, prefix + "Width"));
  auto h = doubleValue(find(info, prefix + "Height"));
  if (!x || !y || !w || !h) return std::nullopt;
  return EasyAutomationRect{*x, *y, *w, *h};
}

std::optional<EasyAutomationSize> EasyAutomationRecordedInput::size(const std::string& prefix, const UserInfo& info) {
  auto w = doubleValue(find(info, prefix + "Width"));
  auto h = doubleValue(find(info, prefix + "Height"));
  if (!w || !h) return std::nullopt;
  return EasyAutomationSize{*w, *h};
}

std::optional<EasyAutomationRecordedInput> EasyAutomationRecordedInput::fromNotification(
    const Notification& notification) {
  const UserInfo& info = notification.userInfo;
  // These pointers refer into the notification's payload, so the texts are copied into the record
  // below.
  const std::string* kind = text(find(info, "kind"));
  const std::string* phase = text(find(info, "phase"));
  const std::string* source = text(find(info, "source"));
  if (!kind || !phase || !source) return std::nullopt;
  EasyAutomationRecordedInput in;
  in.kind = *kind;
  in.phase = *phase;
  in.source = *source;
  if (auto type = text(find(info, "eventType"))) in.eventType = *type;
  in.eventNumber = intValue(find(info, "eventNumber"));
  in.eventLocationInWindow = point("eventLocationInWindow", info);
  in.localPoint = point("localPoint", info);
  in.normalizedPoint = point("normalizedPoint", info);
  in.phonePoint = point("phonePoint", info);
  in.virtualPointerPoint = point("virtualPointerPoint", info);
  in.surfaceFrameInWindow = rect("surfaceFrameInWindow", info);
  // The prefix here is "pointerSurface", so the keys read are "pointerSurfaceWidth" and
  // "pointerSurfaceHeight", while toJSON writes the shape under "pointerSurfaceSize".
  in.pointerSurfaceSize = size("pointerSurface", info);
  in.inputSurfaceFrameInWindow = rect("inputSurfaceFrameInWindow", info);
  in.displayRotationDegrees = intValue(find(info, "displayRotationDegrees"));
  // Only a stored bool is taken. A 1 or the text "true" leaves the member empty, which is not the
  // same as false.
  if (auto v = find(info, "absolutePointerTransportEnabled"))
    if (auto b = std::any_cast<bool>(v)) in.absolutePointerTransportEnabled = *b;
  in.buttons = intValue(find(info, "buttons"));
  if (auto v = find(info, "details"))
    if (auto d = std::any_cast<std::map<std::string, std::string>>(v)) in.details = *d;
  return in;
}

// Compares the whole phase, case included. For a phase not in the list, the recorder's 200 ms
// throttle decides whether a frame is taken.
bool EasyAutomationRecordedInput::requiresFrameKeypoint() const {
  static constexpr std::array<std::string_view, 9> forced = {
      "down", "up", "scroll", "keyPress", "keyRelease", "consumerPress", "consumerRelease", "started", "stopped"};
  for (auto p : forced)
    if (phase == p) return true;
  return false;
}

nlohmann::ordered_json EasyAutomationRecordedInput::toJSON() const {
  nlohmann::ordered_json o;
  o["kind"] = kind;
  o["phase"] = phase;
  o["source"] = source;
  putIfFinite(o, "eventType", eventType);
  putIfFinite(o, "eventNumber", eventNumber);
  putIfFinite(o, "eventLocationInWindow", eventLocationInWindow);
  putIfFinite(o, "localPoint", localPoint);
  putIfFinite(o, "normalizedPoint", normalizedPoint);
  putIfFinite(o, "phonePoint", phonePoint);
  putIfFinite(o, "virtualPointerPoint", virtualPointerPoint);
  putIfFinite(o, "surfaceFrameInWindow", surfaceFrameInWindow);
  putIfFinite(o, "pointerSurfaceSize", pointerSurfaceSize);
  putIfFinite(o, "inputSurfaceFrameInWindow", inputSurfaceFrameInWindow);
  putIfFinite(o, "displayRotationDegrees", displayRotationDegrees);
  putIfFinite(o, "absolutePointerTransportEnabled", absolutePointerTransportEnabled);
  putIfFinite(o, "buttons", buttons);
  // Starts as an object because a default JSON value is null; an input without details thus writes
  // an empty object.
  nlohmann::ordered_json details = nlohmann::ordered_json::object();
  for (const auto& [key, value] : this->details) details[key] = value;
  o["details"] = std::move(details);
  return o;
}

}  // namespace velmora
