#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "Platform/Core/Bytes.h"

namespace velmora {

// Debug aid: appends the H.264 mirror stream to one raw Annex B file up to a
// byte limit, when the environment asks for it. Used on its owner's queue.
class AirPlayH264DumpWriter {
 public:
  struct Configuration {
    bool isEnabled = false;
    std::filesystem::path fileURL;
    std::int64_t byteLimit = 8388608;
    bool operator==(const Configuration&) const = default;

    // No configuration when the dump is off.
    static std::optional<Configuration> make(const std::map<std::string, std::string>& environment,
                                             std::chrono::system_clock::time_point now);
    static std::int64_t byteLimitFrom(const std::optional<std::string>& text);
    static std::map<std::string, std::string> processEnvironment();
  };

  explicit AirPlayH264DumpWriter(Configuration configuration);

  void writeParameterSets(const std::optional<Bytes>& sps, const std::optional<Bytes>& pps);
  void writeAccessUnit(ByteSpan bytes, std::uint64_t sequenceNumber, bool isKeyframe);

  const Configuration& configuration() const { return configuration_; }
  std::int64_t writtenBytes() const { return writtenBytes_; }
  bool didReachLimit() const { return didReachLimit_; }

 private:
  void write(ByteSpan bytes, const std::string& label);
  bool createFileIfNeeded(std::string& error);

  Configuration configuration_;
  std::int64_t writtenBytes_ = 0;
  bool didCreateFile_ = false;
  bool didReachLimit_ = false;
  // The file this writer made; later opens must reach that same file.
  std::optional<std::pair<dev_t, ino_t>> createdFile_;
};

}  // namespace velmora
