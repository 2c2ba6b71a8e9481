/*
 * Builds the text a GStreamer child process needs: where to look for the launcher, its arguments
 * and its environment. The functions keep no state and take the environment as a map, and the one
 * file system question goes through a callback. arguments() combines the two caps strings into a
 * pipeline from descriptor 0 to descriptor 1, and spawnEnvironment() extends the search paths with
 * mergeSearchPath().
 */
#include "AirPlay/AirPlayGStreamerAACELDDecoderSupport.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string_view>

namespace velmora {

namespace {

#if defined(__x86_64__)
// Names the per-architecture library directory used by Debian-style systems. It is a macro so that
// it joins the neighbouring string literals at compile time.
#define VELMORA_MULTIARCH "x86_64-linux-gnu"
#elif defined(__aarch64__)
#define VELMORA_MULTIARCH "aarch64-linux-gnu"
#elif defined(__arm__)
#define VELMORA_MULTIARCH "arm-linux-gnueabihf"
#elif defined(__i386__)
#define VELMORA_MULTIARCH "i386-linux-gnu"
#else
#define VELMORA_MULTIARCH "unknown-linux-gnu"
#endif

const std::vector<std::string> kFixedCandidates{"/usr/local/bin/gst-launch-1.0", "/usr/bin/gst-launch-1.0"};
const std::vector<std::string> kBinaryDirectories{"/usr/local/bin", "/usr/bin"};
const std::vector<std::string> kLibraryDirectories{"/usr/local/lib", "/usr/local/lib/" VELMORA_MULTIARCH};
const std::vector<std::string> kPluginDirectories{"/usr/local/lib/gstreamer-1.0",
                                                  "/usr/local/lib/" VELMORA_MULTIARCH "/gstreamer-1.0",
                                                  "/usr/lib/" VELMORA_MULTIARCH "/gstreamer-1.0"};

// Text made only of white space gives an empty string.
std::string trimmed(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\v\f";
  auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(space);
  return std::string(text.substr(first, last - first + 1));
}

// Empty parts are dropped, so "a::b:" gives a and b. In a PATH an empty part would mean the
// current directory, which is thus not searched.
std::vector<std::string> splitPath(std::string_view value) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= value.size()) {
    auto end = value.find(':', start);
    if (end == std::string_view::npos) end = value.size();
    if (end > start) parts.emplace_back(value.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// NaN and infinity give 1, and so does 0.4, which rounds to 0; the caps therefore carry a rate of
// at least 1.
long roundedAtLeastOne(double value) {
  if (!std::isfinite(value)) return 1;
  return std::max<long>(std::lround(value), 1);
}

}  // namespace

// Lists paths in order of preference: the two override variables, then the PATH directories, then
// the fixed locations. Nothing is checked for existence here; the caller does that.
std::vector<std::string> AirPlayGStreamerAACELDDecoderSupport::executableCandidates(const Environment& environment) {
  std::vector<std::string> raw;
  for (const char* key : {"VELMORA_AIRPLAY_GST_LAUNCH_1_0", "GST_LAUNCH_1_0"}) {
    if (auto it = environment.find(key); it != environment.end()) raw.push_back(it->second);
  }
  if (auto it = environment.find("PATH"); it != environment.end()) {
    for (const auto& entry : splitPath(it->second)) raw.push_back(entry + "/gst-launch-1.0");
  }
  raw.insert(raw.end(), kFixedCandidates.begin(), kFixedCandidates.end());
  std::vector<std::string> candidates;
  for (const auto& candidate : raw) {
    std::string path = trimmed(candidate);
    // The first occurrence wins, so a path found through PATH keeps that place when it is also a
    // fixed candidate.
    if (path.empty() || std::ranges::find(candidates, path) != candidates.end()) continue;
    candidates.push_back(std::move(path));
  }
  return candidates;
}

// Raw AAC has no headers that describe the stream, so the decoder's setup travels in codec_data
// and the rate and channels in the caps.
std::string AirPlayGStreamerAACELDDecoderSupport::aacELDCaps(double sampleRate, long channelCount) {
  return "audio/mpeg,mpegversion=(int)4,channels=(int)" + std::to_string(std::max<long>(channelCount, 1)) +
         ",rate=(int)" + std::to_string(roundedAtLeastOne(sampleRate)) +
         ",stream-format=(string)raw,codec_data=(buffer)" + codecData;
}

// The decoder cuts its output into frames of 4 bytes per channel, so the sample format and the
// interleaving here must stay in step with that.
std::string AirPlayGStreamerAACELDDecoderSupport::pcmCaps(double sampleRate, long channelCount) {
  return "audio/x-raw,format=(string)F32LE,layout=(string)interleaved,rate=(int)" +
         std::to_string(roundedAtLeastOne(sampleRate)) + ",channels=(int)" +
         std::to_string(std::max<long>(channelCount, 1));
}

bool AirPlayGStreamerAACELDDecoderSupport::useAACParse(const Environment& environment) {
  auto it = environment.find("VELMORA_AIRPLAY_AUDIO_NO_AACPARSE");
  // Only the exact value "1" turns the parser off; an empty value or "true" leaves it on.
  return it == environment.end() || it->second != "1";
}

std::vector<std::string> AirPlayGStreamerAACELDDecoderSupport::arguments(double sampleRate, long channelCount,
                                                                         bool useAACParse) {
  // The -q option keeps the launcher's status messages off standard output, which carries the PCM.
  // The quotes around the caps belong to the pipeline syntax, since no shell reads these
  // arguments.
  std::vector<std::string> args{"-q",
                                "fdsrc",
                                "fd=0",
                                "blocksize=4096",
                                "!",
                                "capsfilter",
                                "caps=\"" + aacELDCaps(sampleRate, channelCount) + "\"",
                                "!"};
  if (useAACParse) {
    args.push_back("aacparse");
    args.push_back("!");
  }
  // A limit of 0 switches off the queue's buffer-count and duration limits.
  for (const char* item : {"queue", "max-size-buffers=0", "max-size-time=0", "!", "avdec_aac", "!", "audioconvert", "!",
                           "audioresample", "!", "capsfilter"}) {
    args.push_back(item);
  }
  args.push_back("caps=\"" + pcmCaps(sampleRate, channelCount) + "\"");
  // With sync=false the sink writes PCM as soon as it is decoded instead of pacing it by the
  // clock.
  for (const char* item : {"!", "fdsink", "fd=1", "sync=false"}) args.push_back(item);
  return args;
}

void AirPlayGStreamerAACELDDecoderSupport::mergeSearchPath(Environment& environment, const std::string& key,
                                                           const std::vector<std::string>& prepending) {
  // With nothing to prepend, the variable is left exactly as it was, even when unset.
  if (prepending.empty()) return;
  std::vector<std::string> entries = prepending;
  if (auto it = environment.find(key); it != environment.end()) {
    for (auto& entry : splitPath(it->second)) entries.push_back(std::move(entry));
  }
  // Duplicates keep their first place: prepending /usr/local/bin and /usr/bin to
  // "/usr/bin:/opt/bin" gives "/usr/local/bin:/usr/bin:/opt/bin".
  std::vector<std::string> unique;
  for (auto& entry : entries) {
    if (entry.empty() || std::ranges::find(unique, entry) != unique.end()) continue;
    unique.push_back(std::move(entry));
  }
  std::string joined;
  for (const auto& entry : unique) {
    if (!joined.empty()) joined += ':';
    joined += entry;
  }
  environment[key] = joined;
}

// Works on a copy, so the caller's map stays unchanged. Only directories that exist are added, and
// they go ahead of the inherited entries.
AirPlayGStreamerAACELDDecoderSupport::Environment AirPlayGStreamerAACELDDecoderSupport::spawnEnvironment(
    const Environment& base, const std::function<bool(const std::string&)>& pathExists) {
  Environment environment = base;
  auto existing = [&](const std::vector<std::string>& directories) {
    std::vector<std::string> found;
    for (const auto& directory : directories)
      if (pathExists(directory)) found.push_back(directory);
    return found;
  };
  mergeSearchPath(environment, "PATH", existing(kBinaryDirectories));
  mergeSearchPath(environment, "LD_LIBRARY_PATH", existing(kLibraryDirectories));
  mergeSearchPath(environment, "GST_PLUGIN_PATH", existing(kPluginDirectories));
  // Setting this variable replaces GStreamer's built-in plugin directory, so it matters that an
  // empty result leaves it untouched.
  mergeSearchPath(environment, "GST_PLUGIN_SYSTEM_PATH", existing(kPluginDirectories));
  return environment;
}

}  // namespace velmora
