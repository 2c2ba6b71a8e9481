/*
 * Turns the text of a stored manifest into typed structs, or into one message naming the first
 * member that failed. decode parses the JSON and walks the tree with small readers, each given an
 * object, a key and the path so far. A reader that meets bad data throws through fail, and decode
 * turns that into its error result. The path grows on the way down, so a message reads like
 * "manifest.events[3].input.kind: missing". One bad member fails the whole manifest; no partial
 * result is returned.
 */
#include "Automation/EasyAutomationReplayManifest.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace velmora {

namespace {

using Json = nlohmann::json;

struct DecodeError {
  std::string text;
};

[[noreturn]] void fail(const std::string& path, const char* what) { throw DecodeError{path + ": " + what}; }

// A JSON null counts as absent. With required set the result is never null, because fail throws,
// so callers can dereference it directly. The pointer refers into the parsed tree and is valid
// only while that tree lives.
const Json* member(const Json& object, const char* key, const std::string& path, bool required) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    if (required) fail(path + "." + key, "missing");
    return nullptr;
  }
  return &*it;
}

const Json& object(const Json& value, const std::string& path) {
  if (!value.is_object()) fail(path, "not an object");
  return value;
}

std::int64_t integer(const Json& object, const char* key, const std::string& path) {
  const Json& v = *member(object, key, path, true);
  if (v.is_number_integer()) {
    // Large positive numbers are stored unsigned and would wrap when read as signed:
    // 9223372036854775808 would come out negative.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      fail(path + "." + key, "out of range");
    return v.get<std::int64_t>();
  }
  // A whole number written with a fraction part reads as the integer.
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // 3.0 gives 3, while 3.5 falls through to the failure. The upper bound is exclusive because
    // 2^63 is a valid double but one more than INT64_MAX, so casting it would be undefined.
    if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
      return static_cast<std::int64_t>(d);
  }
  fail(path + "." + key, "not an integer");
}

std::optional<std::int64_t> optionalInteger(const Json& object, const char* key, const std::string& path) {
  // Only an absent or null member gives none; a present one of the wrong type is still an error.
  if (!member(object, key, path, false)) return std::nullopt;
  return integer(object, key, path);
}

double number(const Json& object, const char* key, const std::string& path) {
  const Json& v = *member(object, key, path, true);
  if (!v.is_number()) fail(path + "." + key, "not a number");
  return v.get<double>();
}

std::string text(const Json& object, const char* key, const std::string& path) {
  const Json& v = *member(object, key, path, true);
  if (!v.is_string()) fail(path + "." + key, "not a string");
  return v.get<std::string>();
}

EasyAutomationReplayInput input(const Json& value, const std::string& path) {
  const Json& o = object(value, path);
  EasyAutomationReplayInput in;
  in.kind = text(o, "kind", path);
  in.phase = text(o, "phase", path);
  in.source = text(o, "source", path);
  // The point may be left out, but once present it needs both x and y.
  if (const Json* p = member(o, "phonePoint", path, false)) {
    const std::string pointPath = path + ".phonePoint";
    const Json& point = object(*p, pointPath);
    in.phonePoint = EasyAutomationReplayPoint{number(point, "x", pointPath), number(point, "y", pointPath)};
  }
  in.buttons = optionalInteger(o, "buttons", path);
  const std::string detailsPath = path + ".details";
  const Json& details = object(*member(o, "details", path, true), detailsPath);
  for (auto it = details.begin(); it != details.end(); ++it) {
    // Values are not converted: a detail of 5 instead of "5" fails the manifest.
    if (!it->is_string()) fail(detailsPath + "." + it.key(), "not a string");
    in.details.emplace(it.key(), it->get<std::string>());
  }
  return in;
}

}  // namespace

std::expected<EasyAutomationReplayManifest, std::string> EasyAutomationReplayManifest::decode(std::string_view text_) {
  // Parsing keeps its own stack (no recursion on the file's nesting), and
  // an error gives a discarded value instead of an exception.
  const Json root = Json::parse(text_.begin(), text_.end(), nullptr, false);
  if (root.is_discarded()) return std::unexpected(std::string("the data is not valid JSON"));
  try {
    const std::string path = "manifest";
    const Json& o = object(root, path);
    EasyAutomationReplayManifest m;
    m.schemaVersion = integer(o, "schemaVersion", path);
    m.id = text(o, "id", path);
    m.startedAt = number(o, "startedAt", path);
    m.endedAt = number(o, "endedAt", path);
    m.durationMilliseconds = integer(o, "durationMilliseconds", path);
    const Json& events = *member(o, "events", path, true);
    // Checked before the loop, because indexing a non-array throws the library's own exception,
    // which the catch below does not take.
    if (!events.is_array()) fail(path + ".events", "not an array");
    m.events.reserve(events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
      const std::string eventPath = path + ".events[" + std::to_string(i) + "]";
      const Json& e = object(events[i], eventPath);
      EasyAutomationReplayEvent event;
      event.sequence = integer(e, "sequence", eventPath);
      event.elapsedMilliseconds = integer(e, "elapsedMilliseconds", eventPath);
      event.kind = text(e, "kind", eventPath);
      event.phase = text(e, "phase", eventPath);
      event.reason = text(e, "reason", eventPath);
      if (const Json* in = member(e, "input", eventPath, false)) event.input = input(*in, eventPath + ".input");
      m.events.push_back(std::move(event));
    }
    return m;
  } catch (const DecodeError& error) {
    return std::unexpected(error.text);
  }
}

}  // namespace velmora
