// The answers the control session gives itself: receiver information, the
// text parameters, the media properties and TEARDOWN.
#include <set>

#include "AirPlay/AirPlayLog.h"
#include "AirPlay/AirPlayMediaSetPropertyPayload.h"
#include "AirPlay/AirPlayPlistReading.h"
#include "AirPlay/AirPlayReceiverControlSession.h"
#include "AirPlay/AirPlayReceiverInfoPayload.h"
#include "AirPlay/AirPlayTeardownPayload.h"
#include "AirPlay/AirPlayTextParameters.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

using namespace AirPlayTextParameters;
using namespace AirPlayPlistReading;

namespace {

// Refuses a parameter body, with the reason as plain text. GET_PARAMETER uses it for a wrong
// content type and for invalid UTF-8, SET_PARAMETER for invalid UTF-8 alone.
AirPlayControlResponse parameterNotUnderstood(const std::string& text) {
  return {451, "Parameter Not Understood", {{"Content-Type", "text/plain; charset=utf-8"}}, bytesFromString(text)};
}

}  // namespace

// ---- Receiver information

AirPlayControlResponse AirPlayReceiverControlSession::answerInfo(const AirPlayControlRequest& request) {
  logInfoRequestBody(request);
  auto described = receiver_.describeReceiver();
  auto payload = AirPlayReceiverInfoPayload::make(described.configuration, receiverPublicKey_, request,
                                                  described.maximumFPS, described.display);
  // Taken from the payload and not from `described`, so that the receiver is told the display and
  // frame rate this reply offers.
  auto display = payload.displayConfiguration;
  int maximumFPS = payload.maximumFPS;
  receiver_.receiverInfoAnswered(display, maximumFPS);
  Bytes body = Plist::toBinary(PlistValue(payload.plist));
  // An empty result is the sign of failure here, since even the smallest binary property list has
  // a header.
  if (body.empty()) {
    airPlayLog().error("[AirPlayControlHandler] receiver info plist serialization failed error=%{public}s",
                       "the property list could not be written");
    return {400,
            "Bad Request",
            {{"Content-Type", "text/plain; charset=utf-8"}},
            bytesFromString("Could not build receiver info")};
  }
  airPlayLog().info(
      "[AirPlayInfo] response branch=%{public}s keys=%{public}s display=%{public}s maxFPS=%ld bodyBytes=%ld",
      payload.branch, joined(payload.keys, ","), display.diagnosticDescription(), maximumFPS, body.size());
  AirPlayControlResponse response{200, "OK", {{"Content-Type", "application/x-apple-binary-plist"}}, std::move(body)};
  // The protocol version decides first: an HTTP request gets the Server header, another one that
  // carries a CSeq gets the jack status, and one with neither gets no extra header.
  if (request.protocolVersion.starts_with("HTTP")) response.headers["Server"] = "AirPlay/220.68";
  else if (request.headerValue("CSeq")) response.headers["Audio-Jack-Status"] = "connected; type=digital";
  return response;
}

// Purely for the log: an empty, unreadable or non-dictionary body ends this method early but does
// not change the answer, and of a good body just the key names are written.
void AirPlayReceiverControlSession::logInfoRequestBody(const AirPlayControlRequest& request) const {
  const Bytes& body = request.body;
  if (body.empty()) {
    airPlayLog().info("[AirPlayInfo] request body branch=empty");
    return;
  }
  const auto& parsed = request.bodyPlist();
  if (!parsed) {
    airPlayLog().error("[AirPlayInfo] request plist parse failed bytes=%ld error=%{public}s", body.size(),
                       parsed.error());
    return;
  }
  const auto* root = parsed->asDictionary();
  if (!root) {
    airPlayLog().error("[AirPlayInfo] request body branch=non-dictionary-plist bytes=%ld", body.size());
    return;
  }
  airPlayLog().info("[AirPlayInfo] request plistKeys=%{public}s", joined(sortedKeys(*root), ","));
}

// ---- Parameters and properties

AirPlayControlResponse AirPlayReceiverControlSession::answerGetParameter(const AirPlayControlRequest& request) const {
  auto contentType = normalizedContentType(request.headerValue("Content-Type"));
  airPlayLog().info("[AirPlayParameter] get branch=BEGIN contentType=%{public}s bodyBytes=%ld",
                    contentType.value_or("nil"), request.body.size());
  // contentType is an optional, and an empty one compares unequal to the text, so a request
  // without the header is refused as well.
  if (contentType != "text/parameters") {
    airPlayLog().error("[AirPlayParameter] get branch=UNSUPPORTED_CONTENT_TYPE contentType=%{public}s",
                       contentType.value_or("nil"));
    return parameterNotUnderstood("AirPlay GET_PARAMETER requires text/parameters");
  }
  std::string text = stringFromBytes(request.body);
  if (!isValidUtf8(text)) {
    airPlayLog().error("[AirPlayParameter] get branch=NON_UTF8_BODY bodyBytes=%ld", request.body.size());
    return parameterNotUnderstood("AirPlay GET_PARAMETER body was not UTF-8");
  }
  // Each distinct name once, in the order first asked: a body of repeats
  // must not multiply the reply.
  std::vector<std::string> names;
  // The views point into the strings of `lines`, which must stay alive and unchanged while the set
  // is in use; that is why names receives copies and nothing is moved out. Lines of volume,
  // volume, progress leave volume and progress.
  std::set<std::string_view> seen;
  auto lines = parameterLines(text);
  for (auto& name : lines)
    if (seen.insert(name).second) names.push_back(name);
  airPlayLog().info("[AirPlayParameter] get branch=PARSED names=%{public}s rawPreview=%{public}s",
                    AirPlayPlistReading::joined(names, ","), rawPreview(text));
  // Asking for nothing is no error: the reply is a 200 with the parameter content type and an
  // empty body.
  if (names.empty()) {
    airPlayLog().info("[AirPlayParameter] get branch=EMPTY_PARAMETER_LIST");
    return {200, "OK", {{"Content-Type", "text/parameters"}}, {}};
  }
  std::vector<std::string> answered;
  // A name not known here is logged and left out of the reply, which stays a 200. A request for
  // unknown names alone therefore gets an empty body.
  for (const auto& name : names) {
    if (name == "volume") {
      airPlayLog().info("[AirPlayParameter] get branch=VOLUME_RESPONSE decibels=%f", volumeDecibels_);
      // Gives back the value answerSetParameter() stored last, or the initial 0 when the phone has
      // set none.
      answered.push_back("volume: " + formatDecimal(volumeDecibels_));
    } else {
      airPlayLog().error("[AirPlayParameter] get branch=UNKNOWN_PARAMETER name=%{public}s", name);
    }
  }
  std::string body;
  // Each line ends in CRLF, the last one included.
  for (const auto& line : answered) body += line + "\r\n";
  airPlayLog().info("[AirPlayParameter] get branch=RESPONSE lineCount=%ld bodyBytes=%ld", answered.size(), body.size());
  return {200, "OK", {{"Content-Type", "text/parameters"}}, bytesFromString(body)};
}

AirPlayControlResponse AirPlayReceiverControlSession::answerSetParameter(const AirPlayControlRequest& request) {
  auto contentType = normalizedContentType(request.headerValue("Content-Type"));
  airPlayLog().info("[AirPlayParameter] set branch=BEGIN contentType=%{public}s bodyBytes=%ld",
                    contentType.value_or("nil"), request.body.size());
  AirPlayControlResponse ok{200, "OK", {}, {}};
  // Tested before the content type, so an empty body is acknowledged whatever its headers say.
  if (request.body.empty()) {
    airPlayLog().info("[AirPlayParameter] set branch=EMPTY_BODY");
    return ok;
  }
  // Other content types are acknowledged unread, where answerGetParameter() would refuse them: a
  // setter needs no data back, so a 200 is a complete answer.
  if (contentType != "text/parameters") {
    airPlayLog().info("[AirPlayParameter] set branch=NON_TEXT_CONTENT_TYPE contentType=%{public}s action=acknowledge",
                      contentType.value_or("nil"));
    return ok;
  }
  std::string text = stringFromBytes(request.body);
  if (!isValidUtf8(text)) {
    airPlayLog().error("[AirPlayParameter] set branch=NON_UTF8_BODY bodyBytes=%ld", request.body.size());
    return parameterNotUnderstood("AirPlay SET_PARAMETER body was not UTF-8");
  }
  // The callback just logs a malformed line. The assignments that are returned still apply, and
  // the reply stays a 200.
  auto assignments = parameterAssignments(text, [](const std::string& line) {
    airPlayLog().error("[AirPlayParameter] assignment branch=MALFORMED line=%{public}s", line);
  });
  std::vector<std::string> names;
  for (const auto& assignment : assignments) names.push_back(assignment.name);
  airPlayLog().info("[AirPlayParameter] set branch=PARSED names=%{public}s rawPreview=%{public}s",
                    AirPlayPlistReading::joined(names, ","), rawPreview(text));
  // Assignments apply in order, so a later volume replaces an earlier one: -20 followed by -15
  // leaves -15. If the second cannot be parsed, it is skipped and -20 stands.
  for (const auto& [name, value] : assignments) {
    if (name == "volume") {
      auto decibels = parseDecimal(trimmed(value));
      if (!decibels) {
        airPlayLog().error("[AirPlayParameter] set branch=VOLUME_PARSE_FAILED value=%{public}s", value);
        continue;
      }
      volumeDecibels_ = *decibels;
      airPlayLog().info("[AirPlayParameter] set branch=VOLUME_UPDATED decibels=%f", *decibels);
    } else if (name == "progress") {
      // Progress is logged and not stored, so a later GET_PARAMETER for it is treated as unknown.
      airPlayLog().info("[AirPlayParameter] set branch=PROGRESS_OBSERVED value=%{public}s", value);
    } else {
      airPlayLog().error("[AirPlayParameter] set branch=UNKNOWN_PARAMETER name=%{public}s", name);
    }
  }
  return ok;
}

// Sorts the request by its property name into a status text for the user and a log line. The phone
// gets a 200 in each case, even when the name is missing or unknown.
AirPlayControlResponse AirPlayReceiverControlSession::answerSetProperty(const AirPlayControlRequest& request) {
  auto payload = AirPlayMediaSetPropertyPayload::make(request);
  airPlayLog().info("[AirPlayMedia] setProperty branch=PARSED %{public}s", payload.diagnosticDescription());
  std::string keys = AirPlayPlistReading::joined(payload.plistKeys, ",");
  // Keeps a missing count, written as nil, apart from a count of zero.
  std::string count = payload.itemCount ? std::to_string(*payload.itemCount) : std::string("nil");
  // This test has to come first, because the branches after it dereference propertyName.
  if (!payload.propertyName) {
    receiver_.showMediaPlaybackStatus("setProperty missing property");
    airPlayLog().error("[AirPlayMedia] setProperty branch=MISSING_PROPERTY routePath=%{public}s bodyKind=%{public}s",
                       request.routePath(), payload.bodyKind);
  } else if (*payload.propertyName == "mediaCharacteristicsForPreferredCustomMediaSelectionSchemes") {
    receiver_.showMediaPlaybackStatus("preferred media selection received");
    airPlayLog().info("[AirPlayMedia] setProperty branch=PREFERRED_MEDIA_SELECTION bodyKind=%{public}s keys=%{public}s "
                      "itemCount=%{public}s",
                      payload.bodyKind, keys, count);
  } else if (*payload.propertyName == "selectedMediaArray") {
    receiver_.showMediaPlaybackStatus("selected media received");
    airPlayLog().info(
        "[AirPlayMedia] setProperty branch=SELECTED_MEDIA_ARRAY bodyKind=%{public}s keys=%{public}s itemCount=%{public}s",
        payload.bodyKind, keys, count);
  } else {
    receiver_.showMediaPlaybackStatus("setProperty " + *payload.propertyName);
    airPlayLog().error("[AirPlayMedia] setProperty branch=UNKNOWN_PROPERTY property=%{public}s bodyKind=%{public}s",
                       *payload.propertyName, payload.bodyKind);
  }
  return {200, "OK", {}, {}};
}

// ---- TEARDOWN

AirPlayControlResponse AirPlayReceiverControlSession::answerTeardown(const AirPlayControlRequest& request) {
  AirPlayTeardownPayload payload = AirPlayTeardownPayload::make(request);
  airPlayLog().info("[AirPlayTeardown] parsed %{public}s", payload.diagnosticDescription());
  std::string typesText;
  // The comma goes before each entry but the first, so 96 and 110 become "96,110" and an empty
  // list stays an empty text.
  for (std::size_t i = 0; i < payload.streamTypes.size(); ++i)
    typesText += (i ? "," : "") + std::to_string(payload.streamTypes[i]);

  // Type 96 is the audio stream and 110 the mirror. A list of 96 stops audio alone, and 96 with
  // 110 stops both but not through tearDownSession(). An empty list, or one holding neither
  // number, ends the whole session.
  bool audio = payload.containsType(96), mirror = payload.containsType(110);
  if (!audio && !mirror) {
    airPlayLog().info(
        "[AirPlayTeardown] branch=FULL_SESSION reason=no-scoped-stream-type bodyKind=%{public}s streamTypes=%{public}s",
        payload.bodyKind, typesText);
    receiver_.tearDownSession("RTSP TEARDOWN full session");
  } else {
    if (audio) {
      airPlayLog().info("[AirPlayTeardown] branch=AUDIO_STREAM reason=type-%ld", 96);
      receiver_.tearDownAudioStream("RTSP TEARDOWN stream type 96");
    }
    // A second test rather than an else, since one TEARDOWN may name both streams.
    if (mirror) {
      airPlayLog().info("[AirPlayTeardown] branch=MIRROR_STREAM reason=type-%ld", 110);
      receiver_.tearDownMirrorStream("RTSP TEARDOWN stream type 110");
    }
    // Shown for scoped teardowns alone, and with the full list as sent, so types that were not
    // acted on appear in it too.
    receiver_.showMediaPlaybackStatus("teardown handled for stream types " + typesText);
  }
  return {200, "OK", {}, {}};
}

}  // namespace velmora
