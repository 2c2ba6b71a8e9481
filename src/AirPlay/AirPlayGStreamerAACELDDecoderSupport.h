#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace velmora {

// The pure parts of the external AAC-ELD decoder: where to look for
// gst-launch-1.0, its caps, its command line and its environment.
struct AirPlayGStreamerAACELDDecoderSupport {
  using Environment = std::map<std::string, std::string>;

  static std::vector<std::string> executableCandidates(const Environment& environment);
  static std::string aacELDCaps(double sampleRate, long channelCount);
  static std::string pcmCaps(double sampleRate, long channelCount);
  // The child's arguments; "aacparse" is left out only when
  // VELMORA_AIRPLAY_AUDIO_NO_AACPARSE is exactly "1".
  static std::vector<std::string> arguments(double sampleRate, long channelCount, bool useAACParse);
  static bool useAACParse(const Environment& environment);
  static Environment spawnEnvironment(const Environment& base,
                                      const std::function<bool(const std::string&)>& pathExists);

  // The fixed AudioSpecificConfig the child's caps carry.
  static constexpr const char* codecData = "f8e85000";

 private:
  static void mergeSearchPath(Environment& environment, const std::string& key,
                              const std::vector<std::string>& prepending);
};

}  // namespace velmora
