#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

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

}  // namespace velmora::tool
