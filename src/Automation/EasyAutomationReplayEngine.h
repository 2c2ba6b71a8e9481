#pragma once

#include <QObject>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Automation/EasyAutomationPorts.h"
#include "Automation/EasyAutomationReplayManifest.h"
#include "Automation/EasyAutomationReplaySessionSummary.h"
#include "Automation/EasyAutomationReplayTarget.h"
#include "Automation/EasyAutomationStorage.h"
#include "Platform/Queues/DispatchQueue.h"

namespace velmora {

class HIDCommandPort;

// Lists the stored automation sessions, newest first, and replays one with
// its recorded timing, once or in a loop. Main thread only; made with
// make(), since a running replay keeps its engine alive.
class EasyAutomationReplayEngine final : public EasyAutomationReplayPort,
                                         public std::enable_shared_from_this<EasyAutomationReplayEngine> {
  Q_OBJECT

 public:
  struct Environment {
    DispatchQueue* mainQueue = nullptr;  // MainQueue::shared() when none; its clock times the waits
  };

  // A manifest larger than this is not read; the recorder stops before it.
  static constexpr std::size_t maximumManifestBytes = EasyAutomationStorage::maximumManifestBytes;

  static std::shared_ptr<EasyAutomationReplayEngine> make();
  static std::shared_ptr<EasyAutomationReplayEngine> make(Environment environment);
  ~EasyAutomationReplayEngine() override;

  const std::vector<EasyAutomationReplaySessionSummary>& sessions() const override { return sessions_; }
  bool isReplaying() const override { return isReplaying_; }
  bool isLooping() const override { return isLooping_; }
  const std::optional<std::string>& currentSessionID() const { return currentSessionID_; }
  std::int64_t eventIndex() const override { return eventIndex_; }
  std::int64_t eventCount() const override { return eventCount_; }
  std::int64_t loopCount() const { return loopCount_; }
  const std::string& statusText() const { return statusText_; }

  // Lists every session folder: an unfinished one is first repaired from its
  // journal, and one that cannot be read is listed as damaged, with why.
  void refreshSessions(const std::string& reason) override;
  void play(const EasyAutomationReplaySessionSummary& session, bool loop,
            std::shared_ptr<EasyAutomationReplayTarget> bluetoothHIDPanel);
  // Sends through the controller's replay operations, holding it weakly.
  void play(const EasyAutomationReplaySessionSummary& session, bool loop, HIDCommandPort* bluetoothHIDPanel) override;
  void stop(const std::string& reason) override;

  static std::expected<EasyAutomationReplaySessionSummary, std::string> loadSessionSummary(
      const std::filesystem::path& manifestURL, const std::filesystem::path& directory);
  // Sends one event through the target's replay operations.
  static EasyAgentCommandResult execute(const EasyAutomationReplayEvent& event,
                                        EasyAutomationReplayTarget& bluetoothHIDPanel);
  static std::string requestID(const EasyAutomationReplayEvent& event);

 private:
  struct Run;
  explicit EasyAutomationReplayEngine(Environment environment);
  void finishReplay(const std::shared_ptr<Run>& run, bool cancelled, const std::string& reason);
  // An all-keys-up keyboard report and a no-buttons pointer report while
  // anything the run sent is still down, so that no end of a replay leaves
  // a key or button held on the phone.
  static void noteHeld(Run& run, const EasyAutomationReplayEvent& event);
  void releaseHeld(Run& run, const std::string& reason);
  void startPass(const std::shared_ptr<Run>& run);
  void continuePass(const std::shared_ptr<Run>& run);
  bool sendNext(const std::shared_ptr<Run>& run);
  void endPass(const std::shared_ptr<Run>& run);
  void waitThenSend(const std::shared_ptr<Run>& run, std::int64_t milliseconds);

  Environment env_;
  std::vector<EasyAutomationReplaySessionSummary> sessions_;
  bool isReplaying_ = false;
  bool isLooping_ = false;
  std::optional<std::string> currentSessionID_;
  std::int64_t eventIndex_ = 0;
  std::int64_t eventCount_ = 0;
  std::int64_t loopCount_ = 0;
  std::string statusText_ = "Ready";
  std::shared_ptr<Run> replayTask_;
};

}  // namespace velmora
