#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace velmora {

// Where automation sessions live: "Velmora/Automations" under the user's
// data home.
struct EasyAutomationStorage {
  // With `create`, the folder and its missing parents are made private to
  // the user (0700). The error is the file system's description.
  static std::expected<std::filesystem::path, std::string> automationRootDirectory(bool create);
};

}  // namespace velmora
