/*
 * Keeps the build products of the automation server on disk and decides whether they can be used
 * again. After a build the caller stores a key made from the tool version, the project version and
 * the signing team; a later check recomputes it and compares, so a change in one of the three
 * forces a rebuild. The folder path is worked out anew from the environment on each call, and both
 * tree deletions first test its shape. The build log lies beside the products, so it can outlive a
 * clearing of the products but not a full invalidation.
 */
#include "Device/WDABuildCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <vector>

#include "Platform/Core/Bytes.h"
#include "Platform/Core/FileSafety.h"
#include "Platform/Core/ProcessLauncher.h"
#include "Platform/Storage/UserDefaults.h"
#include "Utilities/ApplicationResources.h"
#include "Utilities/ProcessRunner.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kProbeTimeout{10};

// For "  abc\n" the first kept index is 2 and the last 4, so the length is 4 - 2 + 1 = 3. Text of
// nothing but whitespace gives an empty string.
std::string trimmedWhitespace(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(space) - first + 1));
}

// A file that cannot be opened and one with invalid UTF-8 look the same to callers: no value.
std::optional<std::string> readUtf8(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  if (!isValidUtf8(text)) return std::nullopt;
  return text;
}

std::vector<std::string> splitNonEmpty(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // For "a\n\nb\n" this yields "a" and "b". The start steps past each newline, so a final one
  // leads to a last round with an empty piece, which is dropped, and then past the size, which
  // ends the loop.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) pieces.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

// Deletions stay inside a folder that is plainly ours, whatever the
// environment makes of the data home.
bool isOurCacheFolder(const fs::path& dir) {
  // The comparison with the normal form refuses paths that still hold ".." or doubled separators.
  // A relative HOME gives a relative folder, which is refused as well.
  return dir.is_absolute() && dir.lexically_normal() == dir && dir.parent_path().filename() == "Velmora" &&
         dir.filename() == "WDABuild";
}

void removeTree(const fs::path& path) {
  // remove_all never follows a link: a link is removed, not its target.
  std::error_code error;
  fs::remove_all(path, error);
}

std::mutex& buildLogMutex() {
  // Created on first use, which the language makes thread-safe, and shared by the appending and
  // clearing of the log.
  static std::mutex mutex;
  return mutex;
}

}  // namespace

fs::path WDABuildCache::cacheDirectory() {
  fs::path dataHome;
  // A relative XDG_DATA_HOME is ignored as if unset, because the folder would otherwise depend on
  // the working directory.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && fs::path(xdg).is_absolute()) {
    dataHome = xdg;
  } else {
    const char* home = std::getenv("HOME");
    dataHome = fs::path(home ? home : "/") / ".local/share";
  }
  return (dataHome / "Velmora/WDABuild").lexically_normal();
}

// Looks only at the top level of the products folder and returns the first match in directory
// order, which is unspecified when there are several.
std::optional<fs::path> WDABuildCache::findXCTestRun() {
  const fs::path products = cacheDirectory() / "DerivedData" / "Build/Products";
  std::error_code error;
  if (!fs::exists(products, error)) return std::nullopt;
  fs::directory_iterator it(products, error);
  if (error) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return std::nullopt;
    if (it->path().extension() == ".xctestrun") return it->path();
  }
  return std::nullopt;
}

bool WDABuildCache::isCacheValid() {
  const auto& log = VelmoraLogger::autoLaunch();
  // The file check comes first because it is cheap, while computing the key starts a child process
  // and may wait for it.
  if (!findXCTestRun()) {
    log.info("WDABuildCache: no .xctestrun found — cache invalid");
    return false;
  }
  const auto key = computeCacheKey();
  const auto stored = readUtf8(cacheDirectory() / "cache_key.txt");
  if (!key || !stored || trimmedWhitespace(*stored) != *key) {
    log.info("WDABuildCache: cache key mismatch — cache invalid");
    return false;
  }
  log.info("WDABuildCache: cache is valid");
  return true;
}

// Joins the non-empty output lines with "-", so "A\nB\n" becomes "A-B" and the key stays on one
// line.
std::optional<std::string> WDABuildCache::xcodeVersion() {
  ProcessLauncher::Options options;
  options.timeout = kProbeTimeout;
  auto result = ProcessLauncher::run(ProcessRunner::toolsFolder() + "/xcodebuild", {"-version"}, options);
  if (!result || !isValidUtf8(result->standardOutput)) return std::nullopt;
  std::string joined;
  for (const auto& piece : splitNonEmpty(result->standardOutput)) {
    if (!joined.empty()) joined += "-";
    joined += piece;
  }
  return joined;
}

// Prefers the text of the version file beside the project. If that is missing or blank, the
// project's modification time in seconds stands in, so touching the project also changes the key.
std::string WDABuildCache::wdaVersion() {
  const auto project = bundledWDAProjectPath();
  if (!project) return "unknown";
  if (auto version = readUtf8(fs::path(*project).parent_path() / ".wda_version")) {
    if (auto text = trimmedWhitespace(*version); !text.empty()) return text;
  }
  struct stat info {};
  if (::stat(project->c_str(), &info) != 0) return "unknown";
  return std::to_string(static_cast<long long>(info.st_mtim.tv_sec));
}

// With tool version "A-B", project version "7" and team "T" the key is "xcode:A-B|wda:7|team:T".
// The team is read from the stored setting, so that must be saved before the key is written.
std::optional<std::string> WDABuildCache::computeCacheKey() {
  const auto xcode = xcodeVersion();
  if (!xcode) return std::nullopt;
  const auto team = UserDefaults::standard().stringForKey("selectedTeamID");
  return "xcode:" + *xcode + "|wda:" + wdaVersion() + "|team:" + (team ? *team : std::string("unknown"));
}

void WDABuildCache::writeCacheKey() {
  const auto key = computeCacheKey();
  if (!key) return;
  const fs::path dir = cacheDirectory();
  std::string reason;
  createPrivateDirectories(dir, reason);
  // Written beside the target and then renamed over it: within one folder the rename replaces the
  // old key in one step, so a reader never meets half a key. A short write drops the temporary
  // file and leaves the old key in place.
  const fs::path temporary = dir / ".cache_key.txt.tmp";
  int fd = openPrivateFile(temporary, true, reason);
  if (fd >= 0) {
    const bool written = ::write(fd, key->data(), key->size()) == static_cast<ssize_t>(key->size());
    ::close(fd);
    std::error_code error;
    if (written) fs::rename(temporary, dir / "cache_key.txt", error);
    else fs::remove(temporary, error);
  }
  VelmoraLogger::autoLaunch().info("WDABuildCache: wrote cache key");
}

void WDABuildCache::invalidate() {
  VelmoraLogger::autoLaunch().info("WDABuildCache: invalidating cache");
  const fs::path dir = cacheDirectory();
  if (isOurCacheFolder(dir)) removeTree(dir);
}

void WDABuildCache::clearDerivedData() {
  const fs::path dir = cacheDirectory();
  if (!isOurCacheFolder(dir)) return;
  std::error_code error;
  const fs::path derived = dir / "DerivedData";
  // Looks at the entry itself, so a link with no target still counts as present and gets removed.
  if (!fs::exists(fs::symlink_status(derived, error))) return;
  VelmoraLogger::autoLaunch().info("WDABuildCache: clearing DerivedData only (preserving build log)");
  removeTree(derived);
}

void WDABuildCache::appendBuildLog(const std::string& text) {
  const fs::path dir = cacheDirectory();
  const std::string bytes = text + "\n";
  std::lock_guard lock(buildLogMutex());
  std::string reason;
  createPrivateDirectories(dir, reason);
  // Append mode with one write per line: lines from several threads never
  // land on top of each other.
  const int fd = ::open((dir / "build_log.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::size_t done = 0;
  // Goes on after a partial write until the whole line is out; an error ends it and the rest of
  // the line is lost.
  while (done < bytes.size()) {
    const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

std::string WDABuildCache::readBuildLog(int last) {
  if (last <= 0) return {};
  const auto text = readUtf8(cacheDirectory() / "build_log.txt");
  if (!text) return {};
  auto lines = splitNonEmpty(*text);
  // With 5 lines and last = 2 the loop below starts at index 3 and returns the fourth and fifth.
  // Blank lines were dropped before and do not count.
  const std::size_t keep = std::min(lines.size(), static_cast<std::size_t>(last));
  std::string joined;
  for (std::size_t i = lines.size() - keep; i < lines.size(); ++i) {
    if (!joined.empty()) joined += "\n";
    joined += lines[i];
  }
  return joined;
}

void WDABuildCache::clearBuildLog() {
  // Takes the same lock as appending, so within this process the file is not removed between the
  // opening and the writing of a line.
  std::lock_guard lock(buildLogMutex());
  std::error_code error;
  fs::remove(cacheDirectory() / "build_log.txt", error);
}

std::optional<std::string> WDABuildCache::bundledWDAProjectPath() {
  const auto folder = ApplicationResources::folder();
  if (!folder) return std::nullopt;
  const fs::path project = *folder / "WebDriverAgent/WebDriverAgent.xcodeproj";
  std::error_code error;
  if (!fs::exists(project, error)) return std::nullopt;
  return project.string();
}

}  // namespace velmora
