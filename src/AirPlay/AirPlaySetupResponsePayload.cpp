/*
 * Builds the property list for a SETUP reply, either with the timing port alone or with the stream
 * descriptions, and records its branch and sorted keys.
 */
#include "AirPlay/AirPlaySetupResponsePayload.h"

#include "AirPlay/AirPlayPlistReading.h"

namespace velmora {

AirPlaySetupResponsePayload AirPlaySetupResponsePayload::timingOnly(std::uint16_t timingPort) {
  AirPlaySetupResponsePayload payload;
  payload.plist = {{"eventPort", 0}, {"timingPort", static_cast<int>(timingPort)}};
  payload.branch = "TIMING_ONLY";
  // Taken after the dictionary is filled, so the list matches the reply.
  payload.keys = AirPlayPlistReading::sortedKeys(payload.plist);
  return payload;
}

AirPlaySetupResponsePayload AirPlaySetupResponsePayload::streams(std::optional<std::uint16_t> timingPort,
                                                                 const std::vector<PlistValue::Dictionary>& streams) {
  AirPlaySetupResponsePayload payload;
  PlistValue::Array array;
  for (const auto& stream : streams) array.emplace_back(stream);
  payload.plist["streams"] = std::move(array);
  // Without a timing port the reply carries neither port key, only "streams".
  if (timingPort) {
    payload.plist["eventPort"] = 0;
    payload.plist["timingPort"] = static_cast<int>(*timingPort);
  }
  payload.branch = "STREAMS";
  payload.keys = AirPlayPlistReading::sortedKeys(payload.plist);
  return payload;
}

}  // namespace velmora
