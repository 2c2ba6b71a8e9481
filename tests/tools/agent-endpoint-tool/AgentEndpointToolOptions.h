#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace velmora::tools {

// Every option of agent-endpoint-tool, read in one place.
struct AgentEndpointToolOptions {
  std::uint16_t port = 0;  // 0: system-assigned
  std::optional<std::filesystem::path> loopbackFolder;
  std::string pairedAddress;
  std::optional<std::filesystem::path> frameFile;
  bool noFrame = false;
  bool record = false;                  // --record
  std::optional<std::string> replayID;  // --replay ID

  // Nothing (after writing the usage to standard error) when the arguments
  // cannot be read.
  static std::optional<AgentEndpointToolOptions> parse(int argc, char** argv);
};

}  // namespace velmora::tools
