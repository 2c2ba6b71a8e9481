#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace velmora {

// The application's resource folder: VELMORA_RESOURCE_DIR when set, else
// the installation's own ("<prefix>/share/velmora" beside
// "<prefix>/bin/velmora", found from where the running executable lies, so
// any prefix works), whether or not anything was installed there.
struct ApplicationResources {
  static std::optional<std::filesystem::path> folder();
  // A regular file "NAME.EXTENSION" (or "NAME" for an empty extension) in
  // `subdirectory` of the folder, or at its top when no subdirectory is
  // given; nothing is cached.
  static std::optional<std::filesystem::path> file(std::string_view name, std::string_view extension,
                                                   std::optional<std::string_view> subdirectory = std::nullopt);
  // Tests point it elsewhere; no value goes back to the installation's.
  static void setFolder(std::optional<std::filesystem::path> folder);
};

}  // namespace velmora
