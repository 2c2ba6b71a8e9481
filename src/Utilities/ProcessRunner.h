#pragma once

#include <expected>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

namespace velmora {

// Runs one of a fixed set of helper tools by absolute path with a time-out.
// Blocking: call it from a worker thread.
class ProcessRunner {
 public:
  struct Result {
    int exitCode = 0;
    std::string output;
    std::string error;
    // Ended by the runner at the deadline: exitCode then holds the signal
    // the child died of, not an exit status.
    bool timedOut = false;
  };

  enum class ErrorCode { executableNotLoadable, launchFailed, cancelled };
  struct Error {
    ErrorCode code;
    std::string filePath;             // the requested tool name, for executableNotLoadable
    std::string localizedDescription;
  };

  static std::expected<Result, Error> run(const std::string& tool, const std::vector<std::string>& arguments,
                                          double timeout, std::stop_token stop = {});

  // The allow-list: each tool name and the absolute path it runs from.
  static std::map<std::string, std::string> trustedExecutables();

  // The folder the developer tools are taken from ("/usr/bin"). Tests point
  // it at recording fakes; the product never changes it.
  static std::string toolsFolder();
  static void setToolsFolder(std::string folder);

 protected:
  // Runs an already-resolved path; only run() resolves names, through the allow-list.
  static std::expected<Result, Error> runResolved(const std::string& path, const std::vector<std::string>& arguments,
                                                  double timeout, std::stop_token stop);
};

}  // namespace velmora
