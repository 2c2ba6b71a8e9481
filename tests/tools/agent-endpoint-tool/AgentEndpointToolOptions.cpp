/*
 * Reads the arguments in one pass into an options struct, then checks which of them go together; a
 * failure at either stage prints the usage and returns nothing.
 */
#include "AgentEndpointToolOptions.h"

#include <charconv>
#include <iostream>

namespace velmora::tools {

namespace {

constexpr const char* usage =
    "usage: agent-endpoint-tool [--port N] [--loopback FOLDER --paired ADDRESS] [--frame FILE | --no-frame]\n"
    "                           [--record | --replay ID]\n";

}  // namespace

std::optional<AgentEndpointToolOptions> AgentEndpointToolOptions::parse(int argc, char** argv) {
  AgentEndpointToolOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that needs a value but comes last matches no branch and ends in the usage text.
    const bool hasValue = i + 1 < argc;
    if (arg == "--port" && hasValue) {
      const std::string value = argv[++i];
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), options.port);
      // A number above 65535 does not fit the port and sets the error; "80x" parses as 80 but
      // stops at the "x", so the end check rejects it.
      if (error != std::errc() || end != value.data() + value.size()) {
        std::cerr << usage;
        return std::nullopt;
      }
    } else if (arg == "--loopback" && hasValue) {
      options.loopbackFolder = argv[++i];
    } else if (arg == "--paired" && hasValue) {
      options.pairedAddress = argv[++i];
    } else if (arg == "--frame" && hasValue) {
      options.frameFile = argv[++i];
    } else if (arg == "--no-frame") {
      options.noFrame = true;
    } else if (arg == "--record") {
      options.record = true;
    } else if (arg == "--replay" && hasValue) {
      options.replayID = argv[++i];
    } else {
      std::cerr << usage;
      return std::nullopt;
    }
  }
  // The first test holds when just one of --loopback and --paired is given: a folder without an
  // address compares true with true. With both or neither the sides differ and parsing goes on.
  if (options.loopbackFolder.has_value() == options.pairedAddress.empty() || (options.noFrame && options.frameFile) ||
      (options.record && options.replayID)) {
    std::cerr << usage;
    return std::nullopt;
  }
  return options;
}

}  // namespace velmora::tools
