// A mouse move from the application's event filter through passthrough, the
// dispatcher and absolute transport to the pointer report written on the
// interrupt channel, here a socketpair whose other end plays the phone.
// Compared with a fixed budget of 1 ms per event (bench/ratios.json).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QMouseEvent>

#include "support/BenchHIDLink.h"
#include "support/QtBenchMain.h"

using namespace velmora;

namespace {

void BM_MouseMoveToAbsoluteReport(benchmark::State& state) {
  bench::BenchHIDLink phone;
  auto& link = *phone.link;
  bench::BenchInputWindow easy(link);
  link.bindInputSurface(easy.number(), QRectF(0, 0, 390, 844), QSizeF(390, 844), 0);
  link.setEasyPointerTransportEnabled(true, "ABS-MOUSE");
  link.setMirrorInputForwardingEnabled(true, "bench");
  QApplication::processEvents();
  phone.drain();
  if (!phone.ready() || !link.input().passthrough.enabled()) state.SkipWithError("the link did not come up");

  std::uint8_t buffer[64];
  std::int64_t reports = 0;
  bool right = false;
  for (auto _ : state) {
    right = !right;
    const QPointF at(right ? 201 : 200, 400);
    QMouseEvent event(QEvent::MouseMove, at, at, easy.window.mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(&easy.window, &event);
    ssize_t n = ::recv(phone.interrupt, buffer, sizeof buffer, 0);
    if (n == 7 && buffer[1] == 0x0B) ++reports;
    // Write completions arrive through the event loop, before the channel
    // counts as busy and moves would wait to be coalesced.
    if ((state.iterations() & 3) == 0) QApplication::processEvents();
  }
  state.counters["reports"] = static_cast<double>(reports);
  if (reports != static_cast<std::int64_t>(state.iterations())) state.SkipWithError("a mouse move sent no report");
}

}  // namespace

BENCHMARK(BM_MouseMoveToAbsoluteReport)->MinTime(1.0)->UseRealTime();

int main(int argc, char** argv) { return velmora::bench::runQtBenchmarks(argc, argv); }
