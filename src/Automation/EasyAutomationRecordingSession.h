#pragma once

#include <QImage>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Automation/EasyAutomationRecordingJournal.h"
#include "Automation/EasyAutomationRecordingManifest.h"

namespace velmora {

enum class EasyAutomationRecordingError { frameDestinationUnavailable, frameFinalizeFailed };
std::string_view toString(EasyAutomationRecordingError error);

// The recording in memory: its folders, its events and the key frames
// written so far. Its folders and files are private to the user (0700 and
// 0600) and are never reached through a link: key frames are pictures of
// the phone's screen and the manifest holds typed keys.
class EasyAutomationRecordingSession {
 public:
  struct FrameError {
    EasyAutomationRecordingError code;
    std::string detail;
    std::string description() const;
  };
  // JPEG bytes of a frame, valid until the next call.
  using FrameEncoder = std::function<std::expected<std::span<const std::uint8_t>, std::string>(const QImage&)>;

  // Makes the session folder, its "frames" folder and its journal under the
  // automation root (created when missing). `startedAt` names the folder;
  // `monotonicStart` is where the events' offsets count from.
  static std::expected<std::unique_ptr<EasyAutomationRecordingSession>, std::string> make(
      const EasyAgentStatusSnapshot& status, std::chrono::system_clock::time_point startedAt,
      std::chrono::steady_clock::time_point monotonicStart = std::chrono::steady_clock::now());

  // "easy-automation-" + the UTC time as yyyyMMdd-HHmmss + "-" + eight
  // lower-case hexadecimal characters of a new UUID.
  static std::string makeIdentifier(std::chrono::system_clock::time_point date);

  // What a frame is called while it is written.
  static constexpr const char* partialFrameSuffix = ".partial";

  // "frames/event-%05d.jpg" of the event, JPEG at quality 82.
  std::expected<EasyAutomationRecordedFrame, FrameError> writeFrame(const QImage& image, std::int64_t eventSequence,
                                                                    double timestamp);

  // `endedAt` labels the end; `monotonicEnd` gives the duration.
  EasyAutomationRecordingManifest manifest(std::chrono::system_clock::time_point endedAt,
                                           std::chrono::steady_clock::time_point monotonicEnd) const;
  // Whole milliseconds since the start, cut toward zero. A monotonic clock:
  // a wall clock set back or forward mid-recording would reorder the events.
  std::int64_t millisecondsSinceStart(std::chrono::steady_clock::time_point now) const;
  // Writes "automation.json" atomically; refuses when anything is at that
  // path already (a stored session is never rewritten).
  static std::expected<std::filesystem::path, std::string> save(const EasyAutomationRecordingManifest& manifest,
                                                                const std::filesystem::path& directory);
  // The same with the manifest's text as it is to be stored; the folder is
  // synced after the rename, so that a power loss keeps the file.
  static std::expected<std::filesystem::path, std::string> saveEncoded(const std::string& bytes,
                                                                       const std::filesystem::path& directory);

  std::string id;
  double startedAt = 0;  // seconds since 1970
  std::chrono::system_clock::time_point startTime;
  std::chrono::steady_clock::time_point monotonicStartTime;
  std::filesystem::path directory;
  std::filesystem::path framesDirectory;
  EasyAutomationGeometrySnapshot initialGeometry;
  std::vector<EasyAutomationRecordedEvent> events;
  std::int64_t frameCount = 0;
  // None when it could not be made: the recording then lives in memory alone.
  std::unique_ptr<EasyAutomationRecordingJournal> journal;
  std::string journalError;

 private:
  FrameEncoder encoder_;
};

}  // namespace velmora
