// classic-path-tool: drives Velmora's classic path (the cabled phone) from
// outside, one subcommand per job. Output is one JSON object per line on
// standard output; logs go to standard error.

#include <signal.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>
#include <iostream>

#include "ClassicPathTool.h"
#include "Utilities/ApplicationResources.h"
#include "Utilities/ProcessRunner.h"

namespace velmora::tool {

namespace {
int signalPipe[2] = {-1, -1};

void onStopSignal(int) {
  const char byte = 1;
  [[maybe_unused]] auto written = ::write(signalPipe[1], &byte, 1);
}
}  // namespace

std::vector<Subcommand>& registry() {
  static std::vector<Subcommand> all;
  return all;
}

bool registerSubcommand(Subcommand subcommand) {
  registry().push_back(std::move(subcommand));
  return true;
}

const std::vector<Subcommand>& subcommands() { return registry(); }

void writeLine(const nlohmann::json& object) { std::cout << object.dump() << '\n' << std::flush; }

int stopSignalDescriptor() {
  if (signalPipe[0] >= 0) return signalPipe[0];
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  return signalPipe[0];
}

}  // namespace velmora::tool

int main(int argc, char** argv) {
  using namespace velmora::tool;
  // Options every subcommand takes: where the developer tools and the
  // application's resources are. They are taken out before dispatch.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if ((argument == "--developer-tools" || argument == "--resources") && i + 1 < argc) {
      if (argument == "--developer-tools") velmora::ProcessRunner::setToolsFolder(argv[i + 1]);
      else velmora::ApplicationResources::setFolder(std::filesystem::path(argv[i + 1]));
      ++i;
      continue;
    }
    argv[kept++] = argv[i];
  }
  argc = kept;
  argv[argc] = nullptr;
  if (argc >= 2) {
    for (const auto& subcommand : subcommands())
      if (subcommand.name == argv[1]) return subcommand.run(argc - 1, argv + 1);
  }
  std::cerr << "usage (each also takes --developer-tools DIR and --resources DIR):\n";
  for (const auto& subcommand : subcommands())
    std::cerr << "  classic-path-tool " << subcommand.name << (subcommand.usage.empty() ? "" : " ") << subcommand.usage
              << '\n';
  return 2;
}
