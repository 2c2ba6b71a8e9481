#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace velmora {

// Where automation sessions live: "Velmora/Automations" under the user's
// data home, one folder per session.
struct EasyAutomationStorage {
  // The finished session's events, as replay reads them.
  static constexpr const char* manifestFileName = "automation.json";
  // The events as they were recorded, one line each, while the session is
  // unfinished; gone once the manifest is stored.
  static constexpr const char* journalFileName = "journal.jsonl";

  // The largest manifest the reader takes, and so the largest the recorder
  // writes: decoded, it takes about ten times its size (some 11,000 events
  // of typing fit).
  static constexpr std::size_t maximumManifestBytes = 16 * 1024 * 1024;

  // With `create`, the folder and its missing parents are made private to
  // the user (0700). The error is the file system's description.
  static std::expected<std::filesystem::path, std::string> automationRootDirectory(bool create);
};

}  // namespace velmora
