#include "Utilities/ProcessRunner.h"

#include "Platform/Core/Bytes.h"
#include "Platform/Core/ProcessLauncher.h"

#include <mutex>

namespace velmora {

namespace {

std::mutex toolsFolderMutex;
std::string& toolsFolderValue() {
  static std::string folder = "/usr/bin";
  return folder;
}

}  // namespace

std::string ProcessRunner::toolsFolder() {
  std::lock_guard lock(toolsFolderMutex);
  return toolsFolderValue();
}

void ProcessRunner::setToolsFolder(std::string folder) {
  std::lock_guard lock(toolsFolderMutex);
  toolsFolderValue() = std::move(folder);
}

std::map<std::string, std::string> ProcessRunner::trustedExecutables() {
  const std::string folder = toolsFolder();
  std::map<std::string, std::string> tools;
  for (const char* name : {"idevice_id", "xcrun"}) tools[name] = folder + "/" + name;
  return tools;
}

std::expected<ProcessRunner::Result, ProcessRunner::Error> ProcessRunner::run(const std::string& tool,
                                                                              const std::vector<std::string>& arguments,
                                                                              double timeout, std::stop_token stop) {
  const auto tools = trustedExecutables();
  auto it = tools.find(tool);
  if (it == tools.end()) {
    return std::unexpected(
        Error{ErrorCode::executableNotLoadable, tool, "The requested helper executable is not allowed."});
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
