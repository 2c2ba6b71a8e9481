// A key event that Qt delivers to the Easy window, through the event filter
// velmora's HID controller installs, to the keyboard report the phone reads
// on the interrupt channel: the controller as velmora's composition root
// makes it, on the loopback stack, the phone's end a paired phone's socket.
// The mean is compared with a fixed budget of 1 ms per event, the median
// with 0.5 ms and the 99th percentile with 1 ms (bench/ratios.json).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QKeyEvent>

#include "support/ProductHIDLink.h"
#include "support/QtBenchMain.h"

using namespace velmora;

namespace {

constexpr quint32 keyA = 38;  // X key code of A

void BM_KeyEventToReport(benchmark::State& state) {
  auto& phone = bench::ProductHIDLink::shared();
  if (!phone.ready()) {
    state.SkipWithError("the link did not come up");
    return;
  }
  phone.drain();
  bench::EventLatencies latencies;
  std::uint8_t buffer[64];
  std::int64_t reports = 0;
  bool down = false;
  for (auto _ : state) {
    down = !down;
    QKeyEvent event(down ? QEvent::KeyPress : QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, keyA, 0, 0, "a");
    const auto sent = std::chrono::steady_clock::now();
    QCoreApplication::sendEvent(&phone.window, &event);
    ssize_t n = ::recv(phone.interrupt, buffer, sizeof buffer, 0);
    latencies.add(std::chrono::steady_clock::now() - sent);
    if (n == 11 && buffer[4] == (down ? 0x04 : 0x00)) ++reports;
    // Write completions arrive through the event loop.
    if ((state.iterations() & 63) == 0) QApplication::processEvents();
  }
  state.counters["reports"] = static_cast<double>(reports);
  state.counters["median_ms"] = latencies.percentile(0.5);
  state.counters["p99_ms"] = latencies.percentile(0.99);
  state.counters["median_over_half_ms"] = latencies.percentile(0.5) / 0.5;
  state.counters["p99_over_1ms"] = latencies.percentile(0.99) / 1.0;
  if (reports != static_cast<std::int64_t>(state.iterations())) state.SkipWithError("a key event sent no report");
}

}  // namespace

BENCHMARK(BM_KeyEventToReport)->MinTime(1.0)->UseRealTime();

int main(int argc, char** argv) { return velmora::bench::runQtBenchmarks(argc, argv); }
