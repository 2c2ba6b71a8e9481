/*
 * Probes for developer tools and iproxy by running commands or looking for files, and reports the
 * outcome as values. The developer directory found by xcode-select is passed on to the xcrun
 * probes through DEVELOPER_DIR. iproxy is looked up in the bundled tools first, then along the
 * search path. Every tool run goes through runTool(), which blocks the caller until the tool ends.
 */
#include "Utilities/DependencyChecker.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "Platform/Core/Bytes.h"
#include "Platform/Core/ProcessLauncher.h"
#include "Utilities/ApplicationResources.h"
#include "Utilities/ProcessRunner.h"
#include "Utilities/SearchPath.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

// The probes have no deadline of their own; a year stands in for none.
constexpr std::chrono::hours kNoTimeout{24 * 365};

std::string toolPath(const char* name) { return ProcessRunner::toolsFolder() + "/" + name; }

std::expected<ProcessLauncher::Completed, ProcessLauncher::Error> runTool(
    const std::string& path, const std::vector<std::string>& arguments,
    std::optional<std::string> developerDir = std::nullopt) {
  ProcessLauncher::Options options;
  options.timeout = kNoTimeout;
  if (developerDir) {
    // Starts from the current variables so that the tool keeps PATH, HOME and the rest, with only
    // DEVELOPER_DIR replaced.
    auto environment = SearchPath::currentEnvironment();
    environment["DEVELOPER_DIR"] = *developerDir;
    options.environment = std::move(environment);
  }
  return ProcessLauncher::run(path, arguments, options);
}

// Text made only of white space gives an empty string. Otherwise a last non-space character surely
// exists, so the length is well defined: " ab\n" has first 1 and last 2, giving 2 characters.
std::string trimmed(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(space) - first + 1));
}

// The file type is checked as well because directories usually pass X_OK too.
bool isExecutableFile(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

const Logger& DependencyChecker::logger() {
  // There is no application bundle here, so the logging subsystem is the
  // plain application name.
  static const Logger* instance = new Logger("Velmora", "DependencyChecker");
  return *instance;
}

std::optional<std::string> DependencyChecker::developerDirectory() {
  auto result = runTool(toolPath("xcode-select"), {"-p"});
  // Failing to start, a non-zero exit and death by a signal all count as no answer, which differs
  // from an empty answer.
  if (!result || result->exitCode != 0 || result->signalled) return std::nullopt;
  if (!isValidUtf8(result->standardOutput)) return std::nullopt;
  return trimmed(result->standardOutput);
}

std::optional<std::string> DependencyChecker::bundledToolPath(const std::string& name) {
  auto folder = ApplicationResources::folder();
  if (!folder) return std::nullopt;
  return (*folder / ("BundledTools/" + name)).string();
}

std::optional<std::string> DependencyChecker::findInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  // The default applies only when PATH is unset. The two folders added below come last, so a tool
  // found through PATH wins; a folder listed twice merely gets looked at twice.
  auto folders = SearchPath::absoluteEntries(path ? path : "/usr/bin:/usr/local/bin");
  folders.push_back("/opt/homebrew/bin");
  folders.push_back("/usr/local/bin");
  for (const auto& folder : folders) {
    auto candidate = std::filesystem::path(folder) / name;
    if (isExecutableFile(candidate)) return candidate.string();
  }
  return std::nullopt;
}

std::optional<std::string> DependencyChecker::iproxyPath() {
  if (auto bundled = bundledToolPath("iproxy")) {
    std::error_code error;
    if (std::filesystem::exists(*bundled, error)) return bundled;
  }
  return findInPath("iproxy");
}

// None of the replacement texts contains a name searched for later, so the order of these calls
// does not affect the result.
std::string DependencyChecker::customerFacingDiagnosticText(const std::string& text) {
  std::string result = text;
  replaceAll(result, "xcrun", "Apple developer tool");
  replaceAll(result, "xcodebuild", "Apple build tool");
  replaceAll(result, "DEVELOPER_DIR", "Developer tools path");
  replaceAll(result, "simctl", "Apple device tool");
  return result;
}

std::expected<bool, DependencyChecker::DiagnosticError> DependencyChecker::checkXcodeCli() {
  const auto developerDir = developerDirectory();
  const std::string shownDir = developerDir ? *developerDir : "<not set>";
  const std::string xcrun = toolPath("xcrun");
  // An empty directory is not passed on; xcrun then runs without an override from here.
  auto result =
      runTool(xcrun, {"--find", "xcodebuild"}, developerDir && !developerDir->empty() ? developerDir : std::nullopt);
  std::string message;
  if (!result) {
    message = "xcrun could not start (" + xcrun + ": " + result.error().message + ") | DEVELOPER_DIR: " + shownDir;
  } else {
    if (result->exitCode == 0 && !result->signalled) return true;
    // Undecodable error output is left out, which keeps the message valid UTF-8 as far as this
    // part goes.
    const std::string error = isValidUtf8(result->standardError) ? trimmed(result->standardError) : std::string();
    // xcrun may fail although the build tool is present, so an executable directly under the
    // developer directory also counts as success. This is tried only after xcrun has run and
    // failed, not when it could not start.
    if (developerDir && isExecutableFile(std::filesystem::path(*developerDir) / "usr/bin/xcodebuild")) return true;
    message = "xcrun exit " + std::to_string(result->exitCode) + " | DEVELOPER_DIR: " + shownDir + " | " + error;
  }
  logger().error("checkXcodeCli failed: %s", message);
  return std::unexpected(DiagnosticError{message});
}

bool DependencyChecker::isIOSPlatformInstalled() {
  auto result = runTool(toolPath("xcrun"), {"xcodebuild", "-showsdks"}, developerDirectory());
  if (!result || result->exitCode != 0 || result->signalled) return false;
  // The search is case-sensitive: an entry with "iphoneos" in it matches, while a list holding
  // only "iphonesimulator" entries does not.
  return isValidUtf8(result->standardOutput) && result->standardOutput.find("iphoneos") != std::string::npos;
}

}  // namespace velmora
