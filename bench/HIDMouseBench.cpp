// A mouse move that Qt delivers to the Easy window, through the event filter
// velmora's HID controller installs, passthrough, the dispatcher and
// absolute transport, to the pointer report the phone reads on the
// interrupt channel: the controller as velmora's composition root makes it,
// on the loopback stack. The mean is compared with a fixed budget of 1 ms
// per event, the median with 0.5 ms and the 99th percentile with 1 ms
// (bench/ratios.json).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QMouseEvent>

#include "support/ProductHIDLink.h"
#include "support/QtBenchMain.h"

using namespace velmora;

namespace {

void BM_MouseMoveToAbsoluteReport(benchmark::State& state) {
  auto& phone = bench::ProductHIDLink::shared();
  if (!phone.ready()) {
    state.SkipWithError("the link did not come up");
    return;
  }
  auto& link = phone.link();
  link.setPointerPreferences({.pointerTransport = HIDPointerTransportPreference{true, "ABS-MOUSE"}}, "bench");
  QApplication::processEvents();
  phone.drain();
  if (!link.input().passthrough.enabled()) state.SkipWithError("mouse passthrough is off");

  bench::EventLatencies latencies;
  std::uint8_t buffer[64];
  std::int64_t reports = 0;
  bool right = false;
  for (auto _ : state) {
    right = !right;
    const QPointF at(right ? 201 : 200, 400);
    QMouseEvent event(QEvent::MouseMove, at, at, phone.window.mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                      Qt::NoModifier);
    const auto sent = std::chrono::steady_clock::now();
    QCoreApplication::sendEvent(&phone.window, &event);
    ssize_t n = ::recv(phone.interrupt, buffer, sizeof buffer, 0);
    latencies.add(std::chrono::steady_clock::now() - sent);
    if (n == 7 && buffer[1] == 0x0B) ++reports;
    // Write completions arrive through the event loop, before the channel
    // counts as busy and moves would wait to be coalesced.
    if ((state.iterations() & 3) == 0) QApplication::processEvents();
  }
  state.counters["reports"] = static_cast<double>(reports);
  state.counters["median_ms"] = latencies.percentile(0.5);
  state.counters["p99_ms"] = latencies.percentile(0.99);
  state.counters["median_over_half_ms"] = latencies.percentile(0.5) / 0.5;
  state.counters["p99_over_1ms"] = latencies.percentile(0.99) / 1.0;
  if (reports != static_cast<std::int64_t>(state.iterations())) state.SkipWithError("a mouse move sent no report");
}

}  // namespace

BENCHMARK(BM_MouseMoveToAbsoluteReport)->MinTime(1.0)->UseRealTime();

int main(int argc, char** argv) { return velmora::bench::runQtBenchmarks(argc, argv); }
