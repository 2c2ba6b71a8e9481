/*
 * Builds the one-line summary of the stream parameters that the pipeline logs when it starts.
 */
#include "AirPlay/AirPlayAudioPlaybackConfiguration.h"

#include "Utilities/LogFormat.h"

namespace velmora {

std::string AirPlayAudioPlaybackConfiguration::diagnosticDescription() const {
  // An absent value prints as "nil", which keeps it apart from a real 0; the defaults give
  // "audioFormat=nil spf=480 sampleRate=44100".
  auto optional = [](const std::optional<long>& value) { return value ? std::to_string(*value) : std::string("nil"); };
  return "mode=playback keyBytes=" + std::to_string(key.size()) + " ivBytes=" + std::to_string(iv.size()) +
         " ct=" + std::to_string(compressionType) + " audioFormat=" + optional(audioFormat) +
         " spf=" + std::to_string(samplesPerFrame) + " sampleRate=" + formatLogMessage("%.0f", sampleRate) +
         " channels=" + std::to_string(channelCount) + " remoteControlPort=" + optional(remoteControlPort);
}

}  // namespace velmora
