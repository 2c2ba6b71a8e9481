// SETUP: the key material, the timing channel and the streams.
#include "AirPlay/AirPlayPlistReading.h"
#include "AirPlay/AirPlayScreenStreamManager.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

std::optional<std::int64_t> AirPlayScreenStreamManager::integerValue(const PlistValue* value) {
  return AirPlayPlistReading::integerValue(value);
}

std::optional<bool> AirPlayScreenStreamManager::boolValue(const PlistValue* value) {
  return AirPlayPlistReading::boolValue(value);
}

void AirPlayScreenStreamManager::resetStreamKeys() {}

void AirPlayScreenStreamManager::handleSetupRequest(const AirPlayControlRequest&, Respond respond) {
  respond({501, "Not Implemented", {{"Content-Type", "text/plain; charset=utf-8"}},
           bytesFromString("AirPlay SETUP is not supported by this receiver yet")});
}

}  // namespace velmora
