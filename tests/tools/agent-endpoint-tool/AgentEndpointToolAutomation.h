#pragma once

#include <QImage>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "Agent/EasyAgentStatusSnapshot.h"
#include "Platform/Queues/NotificationCenter.h"

namespace velmora {
class BluetoothHIDPanelController;
class DispatchQueue;
class EasyAutomationRecorder;
class EasyAutomationReplayEngine;
}  // namespace velmora

namespace velmora::tools {

// "--record": the recorder runs from start until the tool stops, fed by the
// HID controller's input observations; at the stop it writes
//   {"event":"recorded","id":...,"folder":...,"status":...,"events":N,"frames":N}
// (written as soon as the recorder stops on its own, at its size limit)
// "--replay ID": once the phone's channels are up, the stored session ID
// replays once through the controller's replay operations, then
//   {"event":"replayed","id":...,"status":...,"events":N,"eventIndex":N,"loops":N}
// ({"event":"replayed","id":...,"status":"Not found"} when it is not listed).
class AgentEndpointToolAutomation {
 public:
  using Write = std::function<void(const nlohmann::json&)>;
  using Frame = std::function<std::optional<QImage>()>;
  using Status = std::function<EasyAgentStatusSnapshot()>;

  AgentEndpointToolAutomation(BluetoothHIDPanelController& link, NotificationCenter& center, DispatchQueue& mainQueue,
                              Frame frame, Status status, Write write);
  ~AgentEndpointToolAutomation();

  void record();
  void replay(const std::string& id);
  // Stops a recording and writes its line.
  void finish();

 private:
  void replayWhenReady();
  void writeRecorded();

  BluetoothHIDPanelController& link_;
  NotificationCenter& center_;
  Frame frame_;
  Status status_;
  Write write_;
  std::unique_ptr<EasyAutomationRecorder> recorder_;
  std::shared_ptr<EasyAutomationReplayEngine> engine_;
  ObserverToken observations_;
  std::string replayID_;
  bool replayStarted_ = false;  // the channels came up
  bool playCalled_ = false;
  bool replayReported_ = false;
  bool recordReported_ = false;
};

}  // namespace velmora::tools
