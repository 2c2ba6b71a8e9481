/*
 * Records the HID controller's input or replays a stored session, and writes a JSON line with the
 * outcome. Input observations go from the notification center to the recorder, whose line comes
 * from its changed signal or from finish(), whichever is first. A replay waits for the link's
 * signals, plays one session and reports once the engine is idle again. The flags only go from
 * false to true, so one object reports at most one recording and one replay.
 */
#include "AgentEndpointToolAutomation.h"

#include <QObject>

#include "Automation/EasyAutomationRecorder.h"
#include "Automation/EasyAutomationReplayEngine.h"
#include "Bluetooth/BluetoothHIDPanelController.h"
#include "Bluetooth/BluetoothPairingNotifications.h"

namespace velmora::tools {

AgentEndpointToolAutomation::AgentEndpointToolAutomation(BluetoothHIDPanelController& link, NotificationCenter& center,
                                                         DispatchQueue& mainQueue, Frame frame, Status status,
                                                         Write write)
    : link_(link),
      center_(center),
      frame_(std::move(frame)),
      status_(std::move(status)),
      write_(std::move(write)),
      engine_(EasyAutomationReplayEngine::make({.mainQueue = &mainQueue})) {}

AgentEndpointToolAutomation::~AgentEndpointToolAutomation() {
  if (engine_) engine_->stop("agent-endpoint-tool stopped");
}

void AgentEndpointToolAutomation::record() {
  recorder_ = std::make_unique<EasyAutomationRecorder>();
  // As Easy mode does: every observation goes to the recorder while it runs.
  observations_ = center_.addObserver(
      NotificationName::easyAutomationInputObserved,
      [this](const Notification& n) {
        // The frame and status are fetched only while recording.
        if (recorder_->isRecording()) recorder_->recordInputNotification(n, frame_(), status_());
      },
      &link_);
  recorder_->start(frame_(), status_(), "agent-endpoint-tool");
  // Connected after start(), so changes during the start do not reach writeRecorded().
  QObject::connect(recorder_.get(), &EasyAutomationRecorder::changed, recorder_.get(), [this] {
    if (!recorder_->isRecording()) writeRecorded();
  });
}

void AgentEndpointToolAutomation::finish() {
  // Returns without a recording, or when it ended on its own and its line is left to the handler
  // above.
  if (!recorder_ || !recorder_->isRecording()) return;
  recorder_->stop(frame_(), status_(), "agent-endpoint-tool stopped");
  // stop() may already have written the line through the changed signal; recordReported_ then
  // makes this call do nothing.
  writeRecorded();
}

void AgentEndpointToolAutomation::writeRecorded() {
  // The recorder publishes its counts before its save: the line waits for the status.
  if (recordReported_ || recorder_->statusText() == "Recording") return;
  recordReported_ = true;
  const auto& saved = recorder_->lastSavedURL();
  // The session's folder name is its id: a save at /a/s1/x gives folder "/a/s1" and id "s1". With
  // nothing saved both are empty.
  write_({{"event", "recorded"},
          {"id", saved ? saved->parent_path().filename().string() : ""},
          {"folder", saved ? saved->parent_path().string() : ""},
          {"status", recorder_->statusText()},
          {"events", recorder_->eventCount()},
          {"frames", recorder_->frameCount()}});
}

void AgentEndpointToolAutomation::replay(const std::string& id) {
  replayID_ = id;
  // Either condition may be met last, so both signals are watched, and the direct call at the end
  // covers a link that is already up.
  QObject::connect(&link_, &BluetoothHIDPanelController::connectedChanged, engine_.get(),
                   [this] { replayWhenReady(); });
  QObject::connect(&link_, &BluetoothHIDPanelController::panelChanged, engine_.get(), [this] { replayWhenReady(); });
  QObject::connect(engine_.get(), &EasyAutomationReplayEngine::changed, engine_.get(), [this] {
    // The engine may signal before play() and during it; only the first idle state after play() is
    // reported.
    if (!playCalled_ || replayReported_ || engine_->isReplaying()) return;
    replayReported_ = true;
    write_({{"event", "replayed"},
            {"id", replayID_},
            {"status", engine_->statusText()},
            {"events", engine_->eventCount()},
            {"eventIndex", engine_->eventIndex()},
            {"loops", engine_->loopCount()}});
  });
  replayWhenReady();
}

void AgentEndpointToolAutomation::replayWhenReady() {
  if (replayStarted_ || !link_.isBluetoothHIDConnected() || !link_.hasInterruptChannel()) return;
  // Set before the lookup, so a later reconnect does not start a second replay.
  replayStarted_ = true;
  engine_->refreshSessions("agent-endpoint-tool");
  for (const auto& session : engine_->sessions()) {
    if (session.id != replayID_) continue;
    // Set before play(), so a replay that ends inside that call is still reported.
    playCalled_ = true;
    engine_->play(session, false, &link_);
    return;
  }
  replayReported_ = true;
  write_({{"event", "replayed"}, {"id", replayID_}, {"status", "Not found"}});
}

}  // namespace velmora::tools
