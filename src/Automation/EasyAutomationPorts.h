#pragma once

#include <QImage>
#include <QObject>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Agent/EasyAgentStatusSnapshot.h"
#include "Automation/EasyAutomationReplaySessionSummary.h"

namespace velmora {

class HIDCommandPort;
struct Notification;

// What the Easy page asks of its automation recorder, so that its model runs
// over a stand-in in tests. Main thread only.
class EasyAutomationRecorderPort : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual void start(const std::optional<QImage>& frame, const EasyAgentStatusSnapshot& status,
                     const std::string& reason) = 0;
  virtual void stop(const std::optional<QImage>& frame, const EasyAgentStatusSnapshot& status,
                    const std::string& reason) = 0;
  virtual void recordInputNotification(const Notification& notification, const std::optional<QImage>& frame,
                                       const EasyAgentStatusSnapshot& status) = 0;
  virtual bool isRecording() const = 0;
  virtual std::int64_t eventCount() const = 0;
  virtual const std::optional<std::filesystem::path>& lastSavedURL() const = 0;
  // "Saved", "Save failed", or how a recording that stopped on its own ended.
  virtual const std::string& statusText() const = 0;
 signals:
  void changed();
};

// What the Easy page asks of its replay engine. Main thread only.
class EasyAutomationReplayPort : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual void refreshSessions(const std::string& reason) = 0;
  virtual void play(const EasyAutomationReplaySessionSummary& session, bool loop,
                    HIDCommandPort* bluetoothHIDPanel) = 0;
  virtual void stop(const std::string& reason) = 0;
  virtual const std::vector<EasyAutomationReplaySessionSummary>& sessions() const = 0;
  virtual bool isReplaying() const = 0;
  virtual bool isLooping() const = 0;
  virtual std::int64_t eventIndex() const = 0;
  virtual std::int64_t eventCount() const = 0;
 signals:
  void changed();
};

}  // namespace velmora
