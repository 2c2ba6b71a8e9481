#include "Utilities/ProcessRunner.h"

#include "Platform/Bytes.h"
#include "Platform/ProcessLauncher.h"

namespace velmora {

const std::map<std::string, std::string>& ProcessRunner::trustedExecutables() {
  static const std::map<std::string, std::string> tools{{"xcrun", "/usr/bin/xcrun"}};
  return tools;
}

std::expected<ProcessRunner::Result, ProcessRunner::Error> ProcessRunner::run(
    const std::string& tool, const std::vector<std::string>& arguments, double timeout, std::stop_token stop) {
  auto it = trustedExecutables().find(tool);
  if (it == trustedExecutables().end()) {
    return std::unexpected(Error{ErrorCode::executableNotLoadable, tool, "The requested helper executable is not allowed."});
  }
  return runResolved(it->second, arguments, timeout, std::move(stop));
}

std::expected<ProcessRunner::Result, ProcessRunner::Error> ProcessRunner::runResolved(
    const std::string& path, const std::vector<std::string>& arguments, double timeout, std::stop_token stop) {
  ProcessLauncher::Options options;
  options.timeout = std::chrono::duration<double>(timeout > 0 ? timeout : 0);
  auto completed = ProcessLauncher::run(path, arguments, options, std::move(stop));
  if (!completed) {
    if (completed.error().failure == ProcessLauncher::Failure::cancelled) {
      return std::unexpected(Error{ErrorCode::cancelled, path, "The operation was cancelled."});
    }
    return std::unexpected(Error{ErrorCode::launchFailed, path, completed.error().message});
  }
  Result result;
  result.exitCode = completed->exitCode;
  result.timedOut = completed->timedOut;
  result.output = isValidUtf8(completed->standardOutput) ? std::move(completed->standardOutput) : std::string();
  result.error = isValidUtf8(completed->standardError) ? std::move(completed->standardError) : std::string();
  return result;
}

}  // namespace velmora
