/*
 * Runs helper tools from a short list of permitted names and returns their exit code and output.
 * run turns a name into a path inside the configurable tools folder and hands it to runResolved,
 * which starts the process and maps launcher failures to this class's errors. The folder is the
 * only shared state; a mutex guards it, and each run works on a copy.
 */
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
  // Returns a copy made under the lock, so a later setToolsFolder cannot change the string a
  // caller holds.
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
  // Only the bare name matches: "xcrun" is found, "/usr/bin/xcrun" is refused.
  auto it = tools.find(tool);
  if (it == tools.end()) {
    return std::unexpected(
        Error{ErrorCode::executableNotLoadable, tool, "The requested helper executable is not allowed."});
  }
  return runResolved(it->second, arguments, timeout, std::move(stop));
}

namespace {

// A tool's output without the lines that are not UTF-8: one device's odd
// serial number must not cost the listing of every other.
std::string runnerValidUtf8Lines(const std::string& text) {
  if (isValidUtf8(text)) return text;
  std::string kept;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    // Each piece includes its newline, so the kept lines join up unchanged; a last line without
    // one runs to the end of the text.
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string_view line(text.data() + start, end - start);
    if (isValidUtf8(line)) kept += line;
    start = end;
  }
  return kept;
}

}  // namespace

std::expected<ProcessRunner::Result, ProcessRunner::Error> ProcessRunner::runResolved(
    const std::string& path, const std::vector<std::string>& arguments, double timeout, std::stop_token stop) {
  ProcessLauncher::Options options;
  // Negative and NaN timeouts both fail the comparison and become 0.
  options.timeout = std::chrono::duration<double>(timeout > 0 ? timeout : 0);
  auto completed = ProcessLauncher::run(path, arguments, options, std::move(stop));
  if (!completed) {
    if (completed.error().failure == ProcessLauncher::Failure::cancelled) {
      return std::unexpected(Error{ErrorCode::cancelled, path, "The operation was cancelled."});
    }
    return std::unexpected(Error{ErrorCode::launchFailed, path, completed.error().message});
  }
  // A non-zero exit code or a timeout still counts as a result, not an error, so callers have to
  // check exitCode and timedOut.
  Result result;
  result.exitCode = completed->exitCode;
  result.timedOut = completed->timedOut;
  result.output = runnerValidUtf8Lines(completed->standardOutput);
  result.error = runnerValidUtf8Lines(completed->standardError);
  return result;
}

}  // namespace velmora
