/*
 * Turns a recording's records into JSON. The manifest's toJSON() calls that of each event, which
 * in turn calls those of its input, geometry and frame, and encoded() turns the tree into the text
 * that the session saves. Times pass through finiteOrZero first, because JSON cannot express NaN
 * or infinity.
 */
#include "Automation/EasyAutomationRecordingManifest.h"

#include "Platform/Storage/JsonWriter.h"

namespace velmora {

nlohmann::ordered_json EasyAutomationRecordedFrame::toJSON() const {
  nlohmann::ordered_json o;
  o["sequence"] = sequence;
  o["eventSequence"] = eventSequence;
  o["relativePath"] = relativePath;
  o["width"] = width;
  o["height"] = height;
  o["timestamp"] = finiteOrZero(timestamp);
  return o;
}

nlohmann::ordered_json EasyAutomationRecordedEvent::toJSON() const {
  nlohmann::ordered_json o;
  o["sequence"] = sequence;
  o["timestamp"] = finiteOrZero(timestamp);
  o["elapsedMilliseconds"] = elapsedMilliseconds;
  o["kind"] = kind;
  o["phase"] = phase;
  o["reason"] = reason;
  // An absent input or frame is left out instead of being written as null, so readers test whether
  // the key is there.
  if (input) o["input"] = input->toJSON();
  o["geometry"] = geometry.toJSON();
  if (frame) o["frame"] = frame->toJSON();
  return o;
}

nlohmann::ordered_json EasyAutomationRecordingManifest::toJSON() const {
  nlohmann::ordered_json o;
  o["schemaVersion"] = schemaVersion;
  o["id"] = id;
  o["startedAt"] = finiteOrZero(startedAt);
  o["endedAt"] = finiteOrZero(endedAt);
  o["durationMilliseconds"] = durationMilliseconds;
  o["initialGeometry"] = initialGeometry.toJSON();
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& event : events) list.push_back(event.toJSON());
  o["events"] = std::move(list);
  return o;
}

std::string EasyAutomationRecordingManifest::encoded() const {
  return JsonWriter::write(toJSON(), {.prettyPrinted = true, .sortedKeys = true, .escapeSlashes = true});
}

}  // namespace velmora
