// The popover's refresh tick on a 1170x2532 phone frame against a plain
// smooth QImage::scaled of the same frame to the same thumbnail size: with a
// new frame on every tick (the scaling has to run) and with an unchanged one
// (it must not).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <cstdlib>

#include "App/AppState.h"
#include "Platform/Queues/NotificationCenter.h"
#include "Views/MenuBar/MenuBarPopoverView.h"
#include "support/QtBenchMain.h"

using namespace velmora;

namespace {

QImage phoneFrame(QRgb colour) {
  QImage image(1170, 2532, QImage::Format_RGB32);
  for (int y = 0; y < image.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) line[x] = colour ^ qRgb(x & 0xff, y & 0xff, (x + y) & 0xff);
  }
  return image;
}

void runTicks(benchmark::State& state, bool newFrames) {
  NotificationCenter center;
  AppState appState(center);
  MenuBarPopoverView popover(appState, {});
  const QImage frames[2] = {phoneFrame(qRgb(20, 90, 200)), phoneFrame(qRgb(200, 90, 20))};
  int index = 0;
  popover.setSnapshotSource([&] {
    MenuBarPreviewSnapshot s;
    s.activeVideoSource = VelmoraVideoSourceKind::airPlay;
    s.airPlay = MenuBarPreviewSnapshot::Receiver{frames[index], true, true};
    return s;
  });
  popover.show();
  QApplication::processEvents();
  popover.tick();
  for (auto _ : state) {
    if (newFrames) index ^= 1;
    popover.tick();
    benchmark::DoNotOptimize(popover.thumbnailImage().constBits());
  }
  popover.hide();
}

void BM_PopoverTickNewFrame(benchmark::State& state) { runTicks(state, true); }
void BM_PopoverTickSameFrame(benchmark::State& state) { runTicks(state, false); }

void BM_PlainScaled(benchmark::State& state) {
  const QImage frame = phoneFrame(qRgb(20, 90, 200));
  for (auto _ : state) {
    QImage scaled = frame.scaled(960, 2077, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    benchmark::DoNotOptimize(scaled.constBits());
  }
}

}  // namespace

BENCHMARK(BM_PopoverTickNewFrame)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_PopoverTickSameFrame)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_PlainScaled)->MinTime(1.0)->UseRealTime();

int main(int argc, char** argv) { return velmora::bench::runQtBenchmarks(argc, argv); }
