#include "Utilities/ApplicationResources.h"

#include <mutex>
#include <system_error>

namespace velmora {

namespace {

std::mutex overrideMutex;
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
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || executable.empty()) return std::nullopt;
  return executable.parent_path().parent_path() / "share" / "velmora";
}

void ApplicationResources::setFolder(std::optional<std::filesystem::path> folder) {
  std::lock_guard lock(overrideMutex);
  overrideFolder() = std::move(folder);
}

}  // namespace velmora
