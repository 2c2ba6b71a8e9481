#pragma once

#include <QCoreApplication>
#include <QTcpServer>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "Platform/Network/HttpExchange.h"
#include "Platform/Queues/ManualQueue.h"

namespace velmora::test {

// A main queue on a manual clock for code that also has real sockets: its
// work and Qt's socket events run here, and virtual time moves only when the
// test says so or, in runUntil, while nothing is left to do.
struct ManualEventLoop {
  std::shared_ptr<ManualTimeSource> time = std::make_shared<ManualTimeSource>();
  ManualQueue main{"main", time};
  TimePoint start = time->now();

  void settle() {
    using namespace std::chrono_literals;
    for (int i = 0; i < 6; ++i) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      main.runPending();
      if (i % 2 == 1) std::this_thread::sleep_for(2ms);
    }
  }
  // Runs until `done`, moving virtual time by `step` whenever idle, for at
  // most `limit` of virtual time. With `waitForExchanges`, time also holds
  // while an HTTP exchange is in flight, for peers that answer at once; the
  // real-time cap only bounds a hang, as a loaded machine may take seconds.
  bool runUntil(const std::function<bool()>& done, Duration limit, Duration step, bool waitForExchanges = false) {
    TimePoint end = time->now() + limit;
    for (;;) {
      settle();
      if (waitForExchanges) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (HttpExchange::activeCount() > 0 && std::chrono::steady_clock::now() < until) settle();
      }
      if (done()) return true;
      if (time->now() >= end) return false;
      time->advance(step);
    }
  }
  double elapsed() const { return std::chrono::duration<double>(time->now() - start).count(); }
};

// A loopback port with nothing listening on it.
inline int closedLoopbackPort() {
  QTcpServer server;
  server.listen(QHostAddress::LocalHost, 0);
  return server.serverPort();
}

}  // namespace velmora::test
