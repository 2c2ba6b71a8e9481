// Relative moves at 1000 Hz into a socketpair whose other end, the phone,
// reads 125 reports a second: the largest number of reports written but not
// yet read, over 1 s and over 5 s (counted here, from the channel's write
// completions and the phone's reads). A queue that is bounded stays the same
// from the first second on: the 5 s figure over the 1 s figure is at most 1.
// The phone's summed motion must equal the motion sent. Time is simulated,
// one millisecond per step, so the figures do not depend on the machine.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <filesystem>
#include <iostream>

#include "Bluetooth/BluetoothHIDPanelController.h"
#include "Bluetooth/BluetoothRuntime.h"
#include "Onboarding/InteractiveTutorialCoordinator.h"
#include "Platform/Bluetooth/BluetoothL2CAPChannel.h"
#include "Platform/Bluetooth/LoopbackBluetoothBackend.h"
#include "Platform/Queues/ManualQueue.h"
#include "Platform/Queues/NotificationCenter.h"
#include "Platform/Storage/UserDefaults.h"
#include "support/QtBenchMain.h"

using namespace velmora;
using namespace std::chrono_literals;

namespace {

constexpr const char* phoneAddress = "AA:BB:CC:DD:EE:FF";
constexpr int phoneReadIntervalMs = 8;  // 125 reports a second

struct Run {
  long long maxBacklog = 0;
  long long motionSent = 0, motionReceived = 0;
  bool linked = false;
};

Run runFor(int milliseconds) {
  Run run;
  char pattern[] = "/tmp/velmora-hid-queue-XXXXXX";
  if (!::mkdtemp(pattern)) return run;
  const std::filesystem::path folder = pattern;
  {
    UserDefaults defaults(folder / "defaults.plist");
    defaults.set("savedDeviceAddress", PlistValue(std::string(phoneAddress)));
    NotificationCenter center;
    auto time = std::make_shared<ManualTimeSource>();
    ManualQueue main("main", time);
    InteractiveTutorialCoordinator tutorial(defaults);
    auto backend = std::make_shared<LoopbackBluetoothBackend>(folder, phoneAddress);
    auto runtime = std::make_shared<BluetoothRuntime>(
        backend, [&] { return defaults.stringForKey("savedDeviceAddress"); }, &center);
    BluetoothHIDPanelController link({.runtime = runtime,
                                      .defaults = &defaults,
                                      .mainQueue = &main,
                                      .time = time,
                                      .tutorial = &tutorial,
                                      .center = &center});
    auto settle = [&] {
      for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
        main.runPending();
      }
    };
    // The phone's two channels, handed over as if it had opened them.
    int phone[2] = {-1, -1};
    std::shared_ptr<BluetoothL2CAPChannel> interrupt;
    for (std::uint16_t psm : {std::uint16_t(17), std::uint16_t(19)}) {
      int pair[2];
      ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair);
      phone[psm == 19] = pair[1];
      auto channel = std::make_shared<BluetoothL2CAPChannel>(pair[0], phoneAddress, psm);
      if (psm == 19) interrupt = channel;
      emit backend->channelAccepted(channel);
    }
    settle();
    link.setMirrorInputForwardingEnabled(true, "bench");
    settle();
    std::uint8_t buffer[64];
    while (::recv(phone[1], buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
    run.linked = link.isBluetoothHIDConnected();

    long long written = 0, read = 0;
    QObject::connect(interrupt.get(), &BluetoothL2CAPChannel::writeComplete, [&](int status) {
      if (status == 0) ++written;
    });
    settle();
    written = 0;
    auto phoneReads = [&](bool one) {
      for (ssize_t n; (n = ::recv(phone[1], buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
        ++read;
        if (n == 7 && buffer[1] == 0x0A) run.motionReceived += static_cast<std::int8_t>(buffer[3]);
        if (one) return;
      }
    };
    for (int ms = 0; ms < milliseconds; ++ms) {
      link.input().relativeMotion.sendMouseDeltaWithRemainder(1, 0, 0, "liveMove");
      ++run.motionSent;
      time->advance(1ms);
      settle();
      if (ms % phoneReadIntervalMs == 0) phoneReads(true);
      run.maxBacklog = std::max(run.maxBacklog, written - read);
    }
    // Then the phone takes everything left.
    for (int i = 0; i < 2000 && run.motionReceived < run.motionSent; ++i) {
      phoneReads(false);
      time->advance(1ms);
      settle();
    }
    ::close(phone[0]);
    ::close(phone[1]);
  }
  std::filesystem::remove_all(folder);
  return run;
}

void BM_RelativeQueueGrowth(benchmark::State& state) {
  Run short_, long_;
  for (auto _ : state) {
    short_ = runFor(1000);
    long_ = runFor(5000);
  }
  if (!short_.linked || !long_.linked) {
    state.SkipWithError("the link did not come up");
    return;
  }
  const bool motionKept = short_.motionReceived == short_.motionSent && long_.motionReceived == long_.motionSent;
  if (!motionKept)
    std::cerr << "HIDQueueGrowthBench: motion lost: 1 s " << short_.motionReceived << "/" << short_.motionSent
              << ", 5 s " << long_.motionReceived << "/" << long_.motionSent << '\n';
  state.counters["max_backlog_1s"] = static_cast<double>(short_.maxBacklog);
  state.counters["max_backlog_5s"] = static_cast<double>(long_.maxBacklog);
  state.counters["motion_kept"] = motionKept ? 1 : 0;
  // A lost count fails the comparison outright.
  state.counters["queue_growth"] =
      motionKept && short_.maxBacklog > 0 ? static_cast<double>(long_.maxBacklog) / short_.maxBacklog : 1e9;
}

}  // namespace

BENCHMARK(BM_RelativeQueueGrowth)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return velmora::bench::runQtBenchmarks(argc, argv); }
