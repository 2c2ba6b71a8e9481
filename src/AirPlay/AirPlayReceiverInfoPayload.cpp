/*
 * Builds the receiver-information reply as a property-list dictionary in one of two shapes. make
 * asks requestedQualifiers which TXT records the request body names; if there are any, the reply
 * holds only those records in wire form, otherwise the full description with one display. A body
 * that is empty, unparsable or without a known qualifier therefore gets the full description, not
 * an error.
 */
#include "AirPlay/AirPlayReceiverInfoPayload.h"

#include "AirPlay/AirPlayPlistReading.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

using namespace AirPlayPlistReading;

namespace {

// The lower 32 bits of the features number; make joins them with an upper half that depends on the
// quality.
constexpr std::int64_t featuresLow = 0x5A7FFFF7;

}  // namespace

Bytes AirPlayReceiverInfoPayload::txtRecordData(const AirPlayBonjourPublisher::TXTRecord& record) {
  Bytes out;
  for (const auto& [key, value] : record) {
    // The length covers the key, the equals sign and the value: key "vv" with value "2" gives 4,
    // followed by the four bytes of "vv=2".
    std::size_t length = key.size() + 1 + value.size();
    // A length byte holds at most 255. A longer entry is left out whole, because a wrapped length
    // would make a reader misplace the entries after it.
    if (length > 255) continue;  // cannot be encoded in one entry
    out.push_back(static_cast<std::uint8_t>(length));
    out.insert(out.end(), key.begin(), key.end());
    out.push_back('=');
    out.insert(out.end(), value.begin(), value.end());
  }
  return out;
}

std::set<std::string> AirPlayReceiverInfoPayload::requestedQualifiers(const AirPlayControlRequest& request) {
  const Bytes& body = request.body;
  const Logger& log = VelmoraLogger::airPlay();
  if (body.empty()) {
    log.info("[AirPlayInfo] qualifier branch=BODY_EMPTY");
    return {};
  }
  const auto& parsed = request.bodyPlist();
  if (!parsed) {
    log.error("[AirPlayInfo] qualifier branch=PARSE_FAILED bytes=%ld error=%{public}s", body.size(), parsed.error());
    return {};
  }
  const PlistValue::Dictionary* root = parsed->asDictionary();
  if (!root) {
    log.error("[AirPlayInfo] qualifier branch=NON_DICTIONARY");
    return {};
  }
  auto qualifier = root->find("qualifier");
  if (qualifier == root->end() || !qualifier->second.isArray()) {
    log.info("[AirPlayInfo] qualifier branch=MISSING keys=%{public}s", joined(sortedKeys(*root), ","));
    return {};
  }
  // Elements that are not strings are skipped, and the set merges duplicates.
  std::set<std::string> values;
  for (const auto& element : *qualifier->second.asArray())
    if (const std::string* text = element.asString()) values.insert(*text);
  log.info("[AirPlayInfo] qualifier branch=PARSED values=%{public}s",
           joined(std::vector<std::string>(values.begin(), values.end()), ","));
  // The log line above shows every string asked for, but only the two known names are returned. A
  // body that names only others gives an empty set.
  std::set<std::string> known;
  for (const char* name : {"txtAirPlay", "txtRAOP"})
    if (values.contains(name)) known.insert(name);
  return known;
}

AirPlayReceiverInfoPayload AirPlayReceiverInfoPayload::make(
    const AirPlayBonjourPublisher::Configuration& configuration, const Bytes& publicKey,
    const AirPlayControlRequest& request, int maximumFPS,
    const AirPlayReceiverDisplayConfiguration& displayConfiguration) {
  AirPlayReceiverInfoPayload payload;
  payload.maximumFPS = maximumFPS;
  payload.displayConfiguration = displayConfiguration;
  auto qualifiers = requestedQualifiers(request);
  if (!qualifiers.empty()) {
    if (qualifiers.contains("txtAirPlay"))
      payload.plist["txtAirPlay"] = txtRecordData(AirPlayBonjourPublisher::airPlayTXTRecord(configuration));
    if (qualifiers.contains("txtRAOP"))
      payload.plist["txtRAOP"] = txtRecordData(AirPlayBonjourPublisher::raopTXTRecord(configuration));
    payload.branch = "QUALIFIER_TXT";
  } else {
    // refreshRate is the length of one refresh in seconds, about 0.0167 at 60 Hz, so refreshRateHz
    // must not be zero. maxFPS is independent of it and comes from the caller.
    PlistValue::Dictionary display{
        {"features", 14},
        {"height", displayConfiguration.height},
        {"heightPhysical", 0},
        {"heightPixels", displayConfiguration.height},
        {"maxFPS", maximumFPS},
        {"overscanned", false},
        {"refreshRate", 1.0 / displayConfiguration.refreshRateHz},
        {"rotation", false},
        {"uuid", configuration.persistentIdentifier},
        {"width", displayConfiguration.width},
        {"widthPhysical", 0},
        {"widthPixels", displayConfiguration.width},
    };
    // "high" adds 0x400 to 0x1E, which becomes bit 42 after the shift. The type must be 64 bits
    // wide for a shift by 32; the joined value for "high" is 0x41E5A7FFFF7.
    std::int64_t featuresHigh = displayConfiguration.quality == "high" ? 0x41E : 0x1E;
    payload.plist = PlistValue::Dictionary{
        {"deviceID", configuration.deviceID},
        {"displays", PlistValue::Array{PlistValue(std::move(display))}},
        {"features", static_cast<long long>((featuresHigh << 32) | featuresLow)},
        {"keepAliveLowPower", false},
        {"keepAliveSendStatsAsBody", true},
        {"macAddress", configuration.deviceID},
        {"model", "AppleTV5,3"},
        {"name", configuration.serviceName},
        {"pi", configuration.persistentIdentifier},
        {"pk", publicKey},
        {"sourceVersion", "220.68"},
        {"statusFlags", 68},
        {"vv", 2},
    };
    payload.branch = "FULL_RECEIVER_INFO";
  }
  // Taken last, once either branch has filled the dictionary.
  payload.keys = sortedKeys(payload.plist);
  return payload;
}

}  // namespace velmora
