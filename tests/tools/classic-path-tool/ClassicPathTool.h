#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Device/ClassicEndpoints.h"

namespace velmora::tool {

// One subcommand of classic-path-tool. Each lives in its own source file and
// registers itself, so that main.cpp never lists them.
struct Subcommand {
  std::string name;
  std::string usage;  // the arguments after the name
  int (*run)(int argc, char** argv);  // argv[0] is the subcommand's name
};

bool registerSubcommand(Subcommand subcommand);
const std::vector<Subcommand>& subcommands();

// One JSON object on its own line of standard output, flushed.
void writeLine(const nlohmann::json& object);

// Makes SIGTERM and SIGINT readable from the returned descriptor (a
// self-pipe), leaving the signal mask alone so that children start with the
// default one. -1 on failure.
int stopSignalDescriptor();

// "A,B,C,D": the local ends of the phone's ports 8100, 9100, 9200 and 9300.
std::optional<ClassicEndpoints> parseLocalPorts(std::string_view text);

}  // namespace velmora::tool
