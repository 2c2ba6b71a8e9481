#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace velmora {

// Runs a program by path with an argument list (never through a shell) and
// waits for it on the calling thread, reading both pipes as it goes. Call it
// off the main thread.
struct ProcessLauncher {
  struct Options {
    std::chrono::duration<double> timeout{10.0};
    // After SIGTERM at the deadline (or on cancellation), SIGKILL follows
    // when the child has not ended within this grace.
    std::chrono::milliseconds killGrace{2000};
    std::optional<std::map<std::string, std::string>> environment;  // replaces the inherited one
    std::string workingDirectory;
    std::string standardInput;
    // The child reads the null device instead of a pipe (standardInput unused).
    bool standardInputFromNullDevice = false;
    // The child's standard error goes to the null device; standardError stays empty.
    bool discardStandardError = false;
  };

  struct Completed {
    int exitCode = 0;      // exit status, or the signal number when the child was killed
    bool signalled = false;
    bool timedOut = false;  // ended by us at the deadline; exitCode is then no exit status
    std::string standardOutput;
    std::string standardError;
  };

  enum class Failure { launchFailed, cancelled };
  struct Error {
    Failure failure;
    std::string message;
  };

  static std::expected<Completed, Error> run(const std::string& program, const std::vector<std::string>& arguments,
                                             const Options& options, std::stop_token stop = {});
};

}  // namespace velmora
