/*
 * Locates the resource folder and files in it. Each lookup tries the folder set by setFolder(),
 * then the environment variable, then a path relative to the running executable. A mutex guards
 * the override, which may change between calls.
 */
#include "Utilities/ApplicationResources.h"

#include <cstdlib>
#include <mutex>
#include <system_error>

#include "VelmoraBuildInfo.h"

namespace velmora {

namespace {

std::mutex overrideMutex;
// Call this only with overrideMutex held, since it hands out a reference to the shared value.
std::optional<std::filesystem::path>& overrideFolder() {
  static std::optional<std::filesystem::path> folder;
  return folder;
}

}  // namespace

std::optional<std::filesystem::path> ApplicationResources::folder() {
  {
    std::lock_guard lock(overrideMutex);
    if (overrideFolder()) return overrideFolder();
  }
  // An empty variable counts as unset.
  if (const char* configured = std::getenv("VELMORA_RESOURCE_DIR"); configured && *configured)
    return std::filesystem::path(configured);
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || executable.empty()) return std::nullopt;
  // The ".." parts are folded as text, without touching the disk: /opt/v/bin/../share/velmora
  // becomes /opt/v/share/velmora.
  return (executable.parent_path() / VELMORA_RESOURCES_FROM_BINARY).lexically_normal();
}

std::optional<std::filesystem::path> ApplicationResources::file(std::string_view name, std::string_view extension,
                                                                std::optional<std::string_view> subdirectory) {
  const auto base = folder();
  if (!base || name.empty()) return std::nullopt;
  std::string fileName(name);
  if (!extension.empty()) fileName.append(".").append(extension);
  const auto path = subdirectory ? *base / std::string(*subdirectory) / fileName : *base / fileName;
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  return path;
}

void ApplicationResources::setFolder(std::optional<std::filesystem::path> folder) {
  std::lock_guard lock(overrideMutex);
  overrideFolder() = std::move(folder);
}

}  // namespace velmora
