#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Queues/TimeSource.h"

namespace velmora {

class WDAClient;
class WDAInputSocket;

// Whether the input socket's port on the loopback interface is held by
// Velmora's own port-tunnel child and nobody else. Only then may the passcode
// go out: any local user can bind the port before the tunnel does.
using TunnelPortCheck = std::function<bool(std::uint16_t port)>;

// What the automatic unlock needs of the application, handed in because this
// folder cannot reach the settings or the passcode store.
struct AutoUnlockEnvironment {
  // Reads the stored passcode without waiting and calls back once, on the
  // main thread, with none when nothing is stored or it cannot be read.
  using PasscodeRead = std::function<void(std::function<void(std::optional<std::string>)>)>;

  std::function<bool()> autoUnlockEnabled;  // the "autoUnlock" preference
  PasscodeRead readPasscode;                // the stored passcode, if any
  TunnelPortCheck isOwnTunnelPort;          // none: the passcode never goes out
  std::shared_ptr<TimeSource> time;         // the waits; none: the system clock
};

// The two automatic-unlock sequences of the classic path. Both run on the
// main thread, share the connection's gate (see AutoUnlockGate) and call
// `done` when they have finished or stopped. The passcode is never logged.
struct ClassicAutoUnlock {
  // The connect flow's and the toolbar's: ask the lock state, wake the
  // screen with two Home presses, type the passcode, ask again.
  static void performAutoUnlock(std::shared_ptr<WDAClient> client, std::shared_ptr<WDAInputSocket> socket,
                                std::string passcode, TunnelPortCheck isOwnTunnelPort, std::shared_ptr<TimeSource> time,
                                std::function<void()> done = {});

  // The input translator's, after a Home command: only when the preference
  // is on, a passcode is stored and an input socket exists.
  static void afterHomeCommand(std::shared_ptr<WDAClient> client, std::shared_ptr<WDAInputSocket> socket,
                               const AutoUnlockEnvironment& environment, std::function<void()> done = {});
};

}  // namespace velmora
