#pragma once

#include <QImage>
#include <QObject>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Agent/EasyAgentEndpointCommand.h"
#include "Agent/EasyAgentStatusSnapshot.h"
#include "Shared/EasyAgentCommandResult.h"

namespace velmora {

// What the Easy page asks of the agent endpoint, so that its model runs over
// a stand-in in tests. Main queue only; `changed()` announces any change of
// the published state.
class EasyAgentEndpointPort : public QObject {
  Q_OBJECT
 public:
  using StatusProvider = std::function<EasyAgentStatusSnapshot()>;
  using FrameProvider = std::function<std::optional<QImage>()>;
  using CommandCompletion = std::function<void(EasyAgentCommandResult)>;
  // May finish later (a drag waits between its steps); called on the main queue.
  using CommandHandler = std::function<void(EasyAgentEndpointCommand, CommandCompletion)>;

  using QObject::QObject;
  // Port 0 asks the system for one (tests).
  virtual void start(std::uint16_t port, StatusProvider statusProvider, FrameProvider frameProvider,
                     CommandHandler commandHandler) = 0;
  virtual void stop(const std::string& reason) = 0;
  virtual bool isListening() const = 0;
  virtual const std::string& badgeText() const = 0;
  // The bearer token; never logged or shown.
  virtual const std::string& accessToken() const = 0;
 signals:
  void changed();
};

}  // namespace velmora
