// A key event from the application's event filter to the keyboard report
// written on the interrupt channel, here a socketpair whose other end plays
// the phone. Compared with a fixed budget of 1 ms per event (bench/ratios.json).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QKeyEvent>

#include "support/BenchHIDLink.h"
#include "support/QtBenchMain.h"

using namespace velmora;

namespace {

constexpr quint32 keyA = 38;  // X key code of A

void BM_KeyEventToReport(benchmark::State& state) {
  bench::BenchHIDLink phone;
  auto& link = *phone.link;
  bench::BenchInputWindow easy(link);
  link.setMirrorInputForwardingEnabled(true, "bench");
  QApplication::processEvents();
  phone.drain();
  if (!phone.ready()) state.SkipWithError("the link did not come up");

  std::uint8_t buffer[64];
  std::int64_t reports = 0;
  bool down = false;
  for (auto _ : state) {
    down = !down;
    QKeyEvent event(down ? QEvent::KeyPress : QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, keyA, 0, 0, "a");
    QCoreApplication::sendEvent(&easy.window, &event);
    ssize_t n = ::recv(phone.interrupt, buffer, sizeof buffer, 0);
    if (n == 11 && buffer[4] == (down ? 0x04 : 0x00)) ++reports;
    // Write completions arrive through the event loop.
    if ((state.iterations() & 63) == 0) QApplication::processEvents();
  }
  state.counters["reports"] = static_cast<double>(reports);
  if (reports != static_cast<std::int64_t>(state.iterations())) state.SkipWithError("a key event sent no report");
}

}  // namespace

BENCHMARK(BM_KeyEventToReport)->MinTime(1.0)->UseRealTime();

int main(int argc, char** argv) { return velmora::bench::runQtBenchmarks(argc, argv); }
