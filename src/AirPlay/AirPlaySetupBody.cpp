/*
 * Turns the property list of a SETUP request into typed optional fields. An empty body, a failed
 * parse or a root that is not a dictionary is logged and gives an empty reading. Past those checks
 * a missing field simply stays unset, so callers must test each one. The stream elements are read
 * last, and the first type and connection ID found among them are lifted to the body level.
 */
#include "AirPlay/AirPlaySetupBody.h"

#include <algorithm>

#include "AirPlay/AirPlayLog.h"
#include "AirPlay/AirPlayPlistReading.h"
#include "AirPlay/AirPlayStreamConnectionID.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

using namespace AirPlayPlistReading;

namespace {

// Prints "nil" for an absent value, so the log tells it from a real 0 or false.
std::string setupTextOrNil(const std::optional<std::int64_t>& value) { return value ? std::to_string(*value) : "nil"; }
std::string setupTextOrNil(const std::optional<bool>& value) { return value ? (*value ? "true" : "false") : "nil"; }

}  // namespace

// Logs only the length of the connection ID, not its text. A length of 0 stands for both an absent
// and an empty ID.
std::string AirPlaySetupStream::diagnosticDescription() const {
  return "streamKeys=" + joined(keys, ",") + " type=" + setupTextOrNil(type) +
         " streamConnectionIDBytes=" + std::to_string(streamConnectionID ? streamConnectionID->size() : 0) +
         " audioFormat=" + setupTextOrNil(audioFormat) + " controlPort=" + setupTextOrNil(controlPort) +
         " ct=" + setupTextOrNil(compressionType) + " spf=" + setupTextOrNil(samplesPerFrame) +
         " sr=" + setupTextOrNil(sampleRate) + " isMedia=" + setupTextOrNil(isMedia) +
         " usingScreen=" + setupTextOrNil(usingScreen);
}

AirPlaySetupBody AirPlaySetupBody::read(const AirPlayControlRequest& request) {
  const Bytes& body = request.body;
  AirPlaySetupBody reading;
  if (body.empty()) {
    airPlayLog().error("[AirPlaySetup] empty setup body");
    return reading;
  }
  const auto& parsed = request.bodyPlist();
  if (!parsed) {
    airPlayLog().error("[AirPlaySetup] setup plist parse failed error=%{public}s", parsed.error());
    return reading;
  }
  const PlistValue::Dictionary* root = parsed->asDictionary();
  if (!root) {
    airPlayLog().error("[AirPlaySetup] setup body was not dictionary");
    return reading;
  }
  reading.keys = sortedKeys(*root);
  // Gives nothing both when the key is absent and when its value is not data. The bytes are
  // copied, so the reading does not depend on the request's lifetime.
  auto data = [&](const char* key) -> std::optional<Bytes> {
    const PlistValue* value = parsed->find(key);
    if (const Bytes* bytes = value ? value->asData() : nullptr) return *bytes;
    return std::nullopt;
  };
  reading.encryptedKey = data("ekey");
  reading.encryptedIV = data("eiv");
  reading.encryptionType = integerValue(parsed->find("et"));
  reading.isScreenMirroringSession = boolValue(parsed->find("isScreenMirroringSession"));
  reading.isRemoteControlOnly = boolValue(parsed->find("isRemoteControlOnly"));
  reading.timingPort = integerValue(parsed->find("timingPort"));
  if (const PlistValue* protocol = parsed->find("timingProtocol"))
    if (const std::string* text = protocol->asString()) reading.timingProtocol = *text;

  const PlistValue* streams = parsed->find("streams");
  const PlistValue::Array* elements = streams ? streams->asArray() : nullptr;
  // All or nothing: one element that is not a dictionary discards the whole array, so two good
  // streams and one string give no streams. This check is also what lets the loop dereference
  // asDictionary() without testing it. An empty array passes and adds nothing.
  if (elements &&
      std::all_of(elements->begin(), elements->end(), [](const PlistValue& e) { return e.isDictionary(); })) {
    for (const PlistValue& element : *elements) {
      AirPlaySetupStream stream;
      stream.keys = sortedKeys(*element.asDictionary());
      stream.type = integerValue(element.find("type"));
      const PlistValue* rawID = element.find("streamConnectionID");
      stream.streamConnectionID = AirPlayStreamConnectionID::normalizedString(rawID);
      // The raw kind is logged beside the branch, because the branch alone does not tell a missing
      // ID from one that could not be read.
      airPlayLog().info("[AirPlaySetup] streamConnectionID branch=%{public}s rawKind=%{public}s normalized=%{public}s",
                        stream.streamConnectionID ? "PARSED" : "MISSING_OR_UNPARSED",
                        AirPlayStreamConnectionID::valueKind(rawID),
                        AirPlayStreamConnectionID::diagnosticPreview(stream.streamConnectionID));
      stream.audioFormat = integerValue(element.find("audioFormat"));
      stream.controlPort = integerValue(element.find("controlPort"));
      stream.compressionType = integerValue(element.find("ct"));
      stream.samplesPerFrame = integerValue(element.find("spf"));
      stream.sampleRate = integerValue(element.find("sr"));
      stream.isMedia = boolValue(element.find("isMedia"));
      stream.usingScreen = boolValue(element.find("usingScreen"));
      // The first value found wins, separately for type and ID. If the first stream has only a
      // type and the second has both, the body gets the first's type with the second's ID.
      if (!reading.streamType && stream.type) reading.streamType = stream.type;
      if (!reading.streamConnectionID && stream.streamConnectionID)
        reading.streamConnectionID = stream.streamConnectionID;
      // The stream is moved away here, so anything taken from it must be copied before this line.
      reading.streams.push_back(std::move(stream));
    }
  }
  for (const auto& stream : reading.streams)
    airPlayLog().info("[AirPlaySetup] parsed %{public}s", stream.diagnosticDescription());
  // Also reached when "streams" is not an array or was discarded for a bad element.
  if (reading.streams.empty()) airPlayLog().info("[AirPlaySetup] streams branch=ABSENT_OR_EMPTY");
  return reading;
}

}  // namespace velmora
