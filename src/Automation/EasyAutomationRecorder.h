#pragma once

#include <QImage>
#include <QObject>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Agent/EasyAgentStatusSnapshot.h"
#include "Automation/EasyAutomationPorts.h"
#include "Automation/EasyAutomationRecordingSession.h"
#include "Platform/Queues/NotificationCenter.h"

namespace velmora {

// Records the input forwarded to the phone, with key frames, as a session
// folder. Main thread only.
class EasyAutomationRecorder final : public EasyAutomationRecorderPort {
  Q_OBJECT

 public:
  struct Environment {
    // Seconds since 1970 for the labels: event and frame times, the folder
    // name; the system clock when none.
    std::function<std::chrono::system_clock::time_point()> wallClock = nullptr;
    // The events' offsets, the duration and the frame throttle; the steady
    // clock when none.
    std::function<std::chrono::steady_clock::time_point()> monotonicClock = nullptr;
  };

  explicit EasyAutomationRecorder(QObject* parent = nullptr);
  explicit EasyAutomationRecorder(Environment environment, QObject* parent = nullptr);
  ~EasyAutomationRecorder() override;

  bool isRecording() const override { return isRecording_; }
  std::int64_t eventCount() const override { return eventCount_; }
  std::int64_t frameCount() const { return frameCount_; }
  const std::string& statusText() const override { return statusText_; }
  const std::optional<std::filesystem::path>& lastSavedURL() const override { return lastSavedURL_; }
  // Finished recordings whose manifest could not be written yet.
  std::size_t unsavedRecordingCount() const { return unsaved_.size(); }
  // The size the manifest would have if the recording stopped now, less the
  // closing event; the recording stops before it would pass the reader's limit.
  std::size_t manifestBytes() const { return manifestBytes_; }

  void start(const std::optional<QImage>& frame, const EasyAgentStatusSnapshot& status,
             const std::string& reason) override;
  void stop(const std::optional<QImage>& frame, const EasyAgentStatusSnapshot& status,
            const std::string& reason) override;
  void recordInputNotification(const Notification& notification, const std::optional<QImage>& frame,
                               const EasyAgentStatusSnapshot& status) override;

 private:
  struct Unsaved {
    EasyAutomationRecordingManifest manifest;
    std::filesystem::path directory;
    std::int64_t frames = 0;
    // Kept, and locked, until the manifest is stored.
    std::unique_ptr<EasyAutomationRecordingJournal> journal;
  };

  double now() const;
  std::optional<EasyAutomationRecordedFrame> captureFrameIfNeeded(const std::optional<QImage>& frame,
                                                                  EasyAutomationRecordingSession& session,
                                                                  std::int64_t eventSequence, const std::string& reason,
                                                                  bool force);
  void appendEvent(EasyAutomationRecordedEvent event);
  // Stops and saves the recording; the status says how it ended.
  void finish(const std::optional<QImage>& frame, const EasyAgentStatusSnapshot& status, const std::string& reason,
              bool atLimit);
  void publishCounts();
  // Tries again the saves that failed; those that fail once more are kept.
  void writeUnsaved(const std::string& reason);
  bool save(Unsaved unsaved, const std::string& reason);

  Environment env_;
  bool isRecording_ = false;
  std::int64_t eventCount_ = 0;
  std::int64_t frameCount_ = 0;
  std::string statusText_ = "Ready";
  std::optional<std::filesystem::path> lastSavedURL_;
  std::unique_ptr<EasyAutomationRecordingSession> currentSession_;
  std::optional<std::chrono::steady_clock::time_point> lastFrameCaptureTime_;
  std::size_t manifestBytes_ = 0;
  std::vector<Unsaved> unsaved_;
};

}  // namespace velmora
