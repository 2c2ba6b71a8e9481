#include "WDA/ClassicAutoUnlock.h"

#include <algorithm>

#include "Platform/Queues/MainQueue.h"
#include "Utilities/VelmoraLogger.h"
#include "WDA/InputTranslator.h"
#include "WDA/WDAClient.h"
#include "WDA/WDAInputSocket.h"

namespace velmora {

namespace {

using namespace std::chrono_literals;

// One running sequence: what it works with, and its hold on the gate.
struct Run {
  std::shared_ptr<WDAClient> client;
  std::shared_ptr<WDAInputSocket> socket;
  std::string passcode;
  TunnelPortCheck isOwnTunnelPort;
  std::shared_ptr<TimeSource> time;
  const Logger* log = nullptr;
  std::shared_ptr<AutoUnlockGate::Hold> hold;
  std::function<void()> done;

  // `unlocked`: the phone was found unlocked, so a request kept meanwhile is answered.
  void finish(AutoUnlockGate::Outcome outcome = AutoUnlockGate::Outcome::notUnlocked) {
    if (hold) hold->setOutcome(outcome);
    hold.reset();
    if (auto callback = std::move(done)) callback();
  }
};
using RunPtr = std::shared_ptr<Run>;

void wait(const RunPtr& run, Duration delay, std::function<void()> next) {
  run->time->schedule(MainQueue::shared(), delay, std::make_shared<WorkItem>(), std::move(next));
}

// Asks the lock state; a failure ends the sequence with the error line.
void askLocked(const RunPtr& run, std::function<void(bool)> next) {
  run->client->isLocked([run, next = std::move(next)](WDAClient::Result<bool> result) {
    if (!result) {
      run->log->error("[AutoUnlock] ERROR: %s", result.error().localizedDescription());
      run->finish();
      return;
    }
    next(*result);
  });
}

void pressHome(const RunPtr& run, std::function<void()> next, bool again = false) {
  // A wake-up press that failed does not stop the unlock: the lock query
  // that follows tells whether the phone is awake. One the server never took
  // is sent once more; one it may have acted on is not repeated.
  run->client->pressButton("home", [run, next = std::move(next), again](WDAClient::Result<void> pressed) mutable {
    if (!pressed && pressed.error().unanswered && !again) {
      run->log->error("[AutoUnlock] home press not taken, sending it again: %s",
                      pressed.error().localizedDescription());
      return pressHome(run, std::move(next), true);
    }
    if (!pressed) run->log->error("[AutoUnlock] home press failed: %s", pressed.error().localizedDescription());
    next();
  });
}

bool isLoopbackHost(const std::string& host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

// Types the passcode only into a port that Velmora's own tunnel holds.
bool sendPasscode(const RunPtr& run) {
  const bool own = run->socket && isLoopbackHost(run->socket->host()) && run->isOwnTunnelPort &&
                   run->isOwnTunnelPort(run->socket->port());
  if (!own) {
    run->log->error("[AutoUnlock] input port %d is not Velmora's tunnel — passcode not sent",
                    run->socket ? static_cast<int>(run->socket->port()) : 0);
    run->finish();
    return false;
  }
  run->socket->sendKeys(run->passcode);
  return true;
}

// The texts of a sequence's last steps, which differ between the two.
struct TailLines {
  LogFormatString<> sending;
  LogFormatString<> sent;
  std::optional<LogFormatString<>> rechecking;  // none: the second query is not announced
  LogFormatString<> stillLocked;
};

// Types the passcode, waits a second and asks the lock state once more.
void typeAndRecheck(const RunPtr& run, const TailLines& lines) {
  run->log->info(lines.sending);
  if (!sendPasscode(run)) return;
  run->log->info(lines.sent);
  wait(run, 1s, [run, lines] {
    if (lines.rechecking) run->log->info(*lines.rechecking);
    askLocked(run, [run, lines](bool still) {
      if (still) run->log->error(lines.stillLocked);
      else run->log->info("[AutoUnlock] SUCCESS — device unlocked");
      run->finish(still ? AutoUnlockGate::Outcome::notUnlocked : AutoUnlockGate::Outcome::unlocked);
    });
  });
}

void wakeAndUnlock(const RunPtr& run);
void unlockAfterHome(const RunPtr& run);

// Starts `begin` once the connection's gate lets the run in; a request kept
// while another runs is dropped if that one leaves the phone unlocked.
void enter(const RunPtr& run, std::function<void(const RunPtr&)> begin) {
  const Logger& log = *run->log;
  // A kept request must not keep its connection alive: the connection owns the gate that keeps it.
  const auto client = std::move(run->client);
  const auto entry = client->unlockGate().enter(
      [run, weak = std::weak_ptr<WDAClient>(client),
       begin = std::move(begin)](std::shared_ptr<AutoUnlockGate::Hold> hold) {
        run->hold = std::move(hold);
        run->client = weak.lock();
        if (!run->client) return run->finish();
        begin(run);
      },
      [run] {
        run->log->info("[AutoUnlock] the phone was unlocked meanwhile — queued request dropped");
        if (auto callback = std::move(run->done)) callback();
      });
  if (entry == AutoUnlockGate::Entry::queued) log.info("[AutoUnlock] an unlock is already running — request queued");
  else if (entry == AutoUnlockGate::Entry::refused) {
    log.info("[AutoUnlock] an unlock is already running and another is queued — request dropped");
    if (auto callback = std::move(run->done)) callback();
  }
}

}  // namespace

void ClassicAutoUnlock::performAutoUnlock(std::shared_ptr<WDAClient> client, std::shared_ptr<WDAInputSocket> socket,
                                          std::string passcode, TunnelPortCheck isOwnTunnelPort,
                                          std::shared_ptr<TimeSource> time, std::function<void()> done) {
  if (!client) {
    if (done) done();
    return;
  }
  auto run = std::make_shared<Run>();
  run->log = &VelmoraLogger::unlock();
  run->client = std::move(client);
  run->socket = std::move(socket);
  run->passcode = std::move(passcode);
  run->isOwnTunnelPort = std::move(isOwnTunnelPort);
  run->time = time ? std::move(time) : TimeSource::system();
  run->done = std::move(done);
  enter(run, [](const RunPtr& run) { wakeAndUnlock(run); });
}

void ClassicAutoUnlock::afterHomeCommand(std::shared_ptr<WDAClient> client, std::shared_ptr<WDAInputSocket> socket,
                                         const AutoUnlockEnvironment& environment, std::function<void()> done) {
  const Logger& log = InputTranslator::logger();
  const bool enabled = environment.autoUnlockEnabled && environment.autoUnlockEnabled();
  auto guard = [&log, enabled, client = std::move(client), socket = std::move(socket),
                isOwnTunnelPort = environment.isOwnTunnelPort, time = environment.time,
                done = std::move(done)](std::optional<std::string> passcode) mutable {
    log.info("[AutoUnlock] guard check: enabled=%{bool}d hasPasscode=%{bool}d hasSocket=%{bool}d "
             "socketConnected=%{bool}d",
             enabled, passcode.has_value(), socket != nullptr, socket && socket->isConnected());
    if (!enabled || !passcode || !socket || !client) {
      if (passcode) std::fill(passcode->begin(), passcode->end(), '\0');
      log.info("[AutoUnlock] guard failed — aborting");
      if (done) done();
      return;
    }
    auto run = std::make_shared<Run>();
    run->log = &log;
    run->client = std::move(client);
    run->socket = std::move(socket);
    run->passcode = std::move(*passcode);
    run->isOwnTunnelPort = std::move(isOwnTunnelPort);
    run->time = time ? time : TimeSource::system();
    run->done = std::move(done);
    enter(run, [](const RunPtr& run) { unlockAfterHome(run); });
  };
  // Read without waiting: a keyring that is slow to answer holds no window.
  if (!environment.readPasscode) return guard(std::nullopt);
  environment.readPasscode(std::move(guard));
}

namespace {

// The connect flow's and the toolbar's sequence, once the gate let it in.
void wakeAndUnlock(const RunPtr& run) {
  const Logger& log = *run->log;
  log.info("[AutoUnlock] performAutoUnlock called, passcode length=%ld, socketConnected=%{bool}d",
           static_cast<long>(QString::fromStdString(run->passcode).size()), run->socket && run->socket->isConnected());
  log.info("[AutoUnlock] calling GET /wda/locked...");
  askLocked(run, [run](bool locked) {
    run->log->info("[AutoUnlock] isLocked returned: %{bool}d", locked);
    if (!locked) {
      run->log->info("[AutoUnlock] device already unlocked — skipping");
      return run->finish(AutoUnlockGate::Outcome::unlocked);
    }
    run->log->info("[AutoUnlock] device IS locked — pressing home to wake screen");
    pressHome(run, [run] {
      run->log->info("[AutoUnlock] home pressed (1st), waiting 1s...");
      wait(run, 1s, [run] {
        pressHome(run, [run] {
          run->log->info("[AutoUnlock] home pressed (2nd), waiting 500ms...");
          wait(run, 500ms, [run] {
            typeAndRecheck(run, {"[AutoUnlock] sending passcode digits via sendKeys...",
                                 "[AutoUnlock] passcode sent, waiting 1s for unlock...",
                                 LogFormatString<>("[AutoUnlock] re-checking lock state..."),
                                 "[AutoUnlock] STILL LOCKED — wrong passcode? Not retrying."});
          });
        });
      });
    });
  });
}

// The input translator's sequence, once the gate let it in.
void unlockAfterHome(const RunPtr& run) {
  const Logger& log = *run->log;
  log.info("[AutoUnlock] waiting 1s for lock screen to settle...");
  wait(run, 1s, [run] {
    run->log->info("[AutoUnlock] calling isLocked()...");
    askLocked(run, [run](bool locked) {
      run->log->info("[AutoUnlock] isLocked returned: %{bool}d", locked);
      if (!locked) {
        run->log->info("[AutoUnlock] not locked — nothing to do");
        return run->finish(AutoUnlockGate::Outcome::unlocked);
      }
      run->log->info("[AutoUnlock] device IS locked — pressing home for passcode UI");
      pressHome(run, [run] {
        run->log->info("[AutoUnlock] home pressed, waiting 500ms...");
        wait(run, 500ms, [run] {
          typeAndRecheck(run, {"[AutoUnlock] sending passcode digits...", "[AutoUnlock] passcode sent, waiting 1s...",
                               std::nullopt, "[AutoUnlock] STILL LOCKED — not retrying"});
        });
      });
    });
  });
}

}  // namespace

}  // namespace velmora
