/*
 * Turns the stored quality preference into the display size the receiver advertises. The value is
 * checked against the allowed list, anything unusable becomes "high", and the size follows from
 * the checked value alone. Each call logs one line with the raw and the checked value.
 */
#include "AirPlay/AirPlayReceiverDisplayConfiguration.h"

#include <algorithm>

#include "Shared/EasyAirPlayQuality.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

std::string AirPlayReceiverDisplayConfiguration::diagnosticDescription() const {
  return EasyAirPlayQuality::label(quality) + " " + std::to_string(width) + "x" + std::to_string(height) + "@" +
         std::to_string(refreshRateHz);
}

AirPlayReceiverDisplayConfiguration AirPlayReceiverDisplayConfiguration::fromStoredQuality(
    const std::optional<PlistValue>& stored) {
  std::string raw = EasyAirPlayQuality::defaultValue;
  std::string branch = "DEFAULT_MISSING";
  if (stored) {
    if (const std::string* text = stored->asString()) {
      raw = *text;
      branch = "USER_DEFAULTS";
    } else {
      branch = "DEFAULT_UNSUPPORTED_TYPE";
    }
  }
  const auto& allowed = EasyAirPlayQuality::allowedValues();
  // A string that is not in the list falls back to "high", while raw keeps the original for the
  // log.
  std::string sanitized = std::find(allowed.begin(), allowed.end(), raw) != allowed.end() ? raw : "high";

  AirPlayReceiverDisplayConfiguration configuration;
  configuration.quality = sanitized;
  // Only "high" gets 2560x1440. An allowed value added later would be advertised as 1920x1080
  // until it is given a size here.
  configuration.width = sanitized == "high" ? 2560 : 1920;
  configuration.height = sanitized == "high" ? 1440 : 1080;
  configuration.refreshRateHz = 60;
  const Logger& log = VelmoraLogger::airPlay();
  if (sanitized == "high") {
    log.info("[AirPlayInfo] display decision branch=HEVC_HIGH raw=%{public}s sanitized=%{public}s "
             "advertised=%{public}s screenMultiCodec=true",
             raw, sanitized, configuration.diagnosticDescription());
  } else {
    log.info(
        "[AirPlayInfo] display decision branch=%{public}s raw=%{public}s sanitized=%{public}s advertised=%{public}s",
        branch, raw, sanitized, configuration.diagnosticDescription());
  }
  return configuration;
}

}  // namespace velmora
