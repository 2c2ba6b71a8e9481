#pragma once

#include <filesystem>
#include <optional>

namespace velmora {

// The application's resource folder: the installation's share folder
// ("<prefix>/share/velmora" beside "<prefix>/bin/velmora"), whether or not
// anything was installed there.
struct ApplicationResources {
  static std::optional<std::filesystem::path> folder();
  // Tests point it elsewhere; no value goes back to the installation's.
  static void setFolder(std::optional<std::filesystem::path> folder);
};

}  // namespace velmora
