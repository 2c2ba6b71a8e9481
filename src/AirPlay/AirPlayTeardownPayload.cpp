/*
 * Turns the body of a TEARDOWN request into a small record of which streams it names. Parsing goes
 * step by step, from body to plist to dictionary to stream list, and returns at the first step
 * that does not hold, with the fields filled so far. A body that cannot be used is therefore
 * described by its kind and never raised as an error to the caller.
 */
#include "AirPlay/AirPlayTeardownPayload.h"

#include <algorithm>

#include "AirPlay/AirPlayPlistReading.h"
#include "Platform/Storage/PlistValue.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

using namespace AirPlayPlistReading;

AirPlayTeardownPayload AirPlayTeardownPayload::make(const AirPlayControlRequest& request) {
  AirPlayTeardownPayload payload;
  if (request.body.empty()) {
    payload.bodyKind = "empty";
    return payload;
  }
  const auto& parsed = request.bodyPlist();
  if (!parsed) {
    VelmoraLogger::airPlay().error("[AirPlayTeardown] plist branch=PARSE_FAILED bytes=%ld error=%{public}s",
                                   request.body.size(), parsed.error());
    payload.bodyKind = "parse-failed";
    return payload;
  }
  const PlistValue::Dictionary* root = parsed->asDictionary();
  if (!root) {
    VelmoraLogger::airPlay().error("[AirPlayTeardown] plist branch=NON_DICTIONARY kind=%{public}s bytes=%ld",
                                   typeName(*parsed), request.body.size());
    payload.bodyKind = "plist-" + typeName(*parsed);
    return payload;
  }
  payload.bodyKind = "dictionary";
  payload.plistKeys = sortedKeys(*root);
  auto streams = root->find("streams");
  // Without a stream array the count stays unset, which differs from an empty array, whose count
  // is 0.
  if (streams == root->end() || !streams->second.isArray()) return payload;
  const auto& elements = *streams->second.asArray();
  bool allDictionaries =
      std::all_of(elements.begin(), elements.end(), [](const PlistValue& e) { return e.isDictionary(); });
  // One element that is not a dictionary discards the whole list, so neither a count nor types are
  // taken from it.
  if (!allDictionaries) return payload;
  payload.streamCount = static_cast<std::int64_t>(elements.size());
  for (const auto& element : elements) {
    // An element that yields no integer type is still counted, so streamTypes can be shorter than
    // streamCount.
    if (auto type = integerValue(element.find("type"))) payload.streamTypes.push_back(*type);
  }
  return payload;
}

bool AirPlayTeardownPayload::containsType(std::int64_t type) const {
  return std::find(streamTypes.begin(), streamTypes.end(), type) != streamTypes.end();
}

std::string AirPlayTeardownPayload::diagnosticDescription() const {
  std::vector<std::string> types;
  for (auto type : streamTypes) types.push_back(std::to_string(type));
  // The text reports "full" when neither of these types is listed, which also covers an empty
  // body, a failed parse and a list of other types only.
  bool audio = containsType(96), mirror = containsType(110);
  return "bodyKind=" + bodyKind + " keys=" + joined(plistKeys, ",") +
         " streamCount=" + (streamCount ? std::to_string(*streamCount) : std::string("nil")) +
         " streamTypes=" + joined(types, ",") + " audio=" + (audio ? "true" : "false") +
         " mirror=" + (mirror ? "true" : "false") + " full=" + (!audio && !mirror ? "true" : "false");
}

}  // namespace velmora
