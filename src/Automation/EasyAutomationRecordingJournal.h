#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "Automation/EasyAutomationGeometrySnapshot.h"

namespace velmora {

// The events of a session being recorded, one compact JSON line each,
// appended as they happen, so that a crash or a kill loses none that were
// written. The first line holds what the manifest needs besides the events.
// While the recorder has it open it holds an exclusive lock on it: a journal
// nobody locks belongs to a recording that ended without its manifest.
class EasyAutomationRecordingJournal {
 public:
  static std::expected<std::unique_ptr<EasyAutomationRecordingJournal>, std::string> create(
      const std::filesystem::path& directory, const std::string& id, double startedAt,
      const EasyAutomationGeometrySnapshot& initialGeometry);
  ~EasyAutomationRecordingJournal();
  EasyAutomationRecordingJournal(const EasyAutomationRecordingJournal&) = delete;
  EasyAutomationRecordingJournal& operator=(const EasyAutomationRecordingJournal&) = delete;

  // Each line reaches the file at once and the disk at least every few
  // seconds. After the first failure (a full disk) nothing more is written:
  // the recording goes on in memory and the failure is kept.
  bool append(const nlohmann::ordered_json& event);
  const std::string& failure() const { return failure_; }
  // Once the manifest holds every event.
  void discard();

  struct Recovered {
    std::filesystem::path manifest;
    std::int64_t events = 0;        // as the manifest now holds them, the closing one included
    std::int64_t droppedLines = 0;  // a line cut short by the kill, or anything after it
  };
  enum class RecoveryFailure { busy, missing, unreadable };
  struct RecoveryError {
    RecoveryFailure kind;
    std::string reason;
  };
  // Writes the manifest of an unfinished session in `directory` from its
  // journal, closed with a "stopped" event, then removes the journal.
  // Refused (busy) while a recorder holds the journal.
  static std::expected<Recovered, RecoveryError> recover(const std::filesystem::path& directory);

 private:
  EasyAutomationRecordingJournal(int fd, std::filesystem::path path);
  bool writeLine(const std::string& line);

  int fd_ = -1;
  std::filesystem::path path_;
  std::string failure_;
  std::chrono::steady_clock::time_point lastSync_;
};

}  // namespace velmora
