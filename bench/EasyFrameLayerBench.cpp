// The Easy picture layer with 1170x2532 phone frames on a 390x844 surface:
// a frame published and painted as the page draws it, against a plain
// smooth QPainter::drawImage of the same frame into an image of that size
// (in turns within one run, and each alone);
// the frames it paints per second, plain and blurred, against the H.264
// decode rate of the same stream (plain libavcodec with the product's BGRA
// conversion, the faster side of the decode path); and bursts published
// faster than painted, of which only the newest may be painted.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPainter>
#include <QWidget>
#include <chrono>

#include "Views/Easy/EasyVideoFrameLayerView.h"
#include "support/BenchVideoStreams.h"
#include "support/QtBenchMain.h"

using namespace velmora;

class BenchFrameSource : public QObject {
  Q_OBJECT
 signals:
  void framePublished(const QImage& frame);
};

namespace {

constexpr QSize kSurface(390, 844);

QImage phoneFrame(QRgb colour) {
  QImage image(bench::kStreamWidth, bench::kStreamHeight, QImage::Format_RGB32);
  for (int y = 0; y < image.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) line[x] = colour ^ qRgb(x & 0xff, y & 0xff, (x + y) & 0xff);
  }
  return image;
}

const QImage& frame(int index) {
  static const QImage frames[2] = {phoneFrame(qRgb(20, 90, 200)), phoneFrame(qRgb(200, 90, 20))};
  return frames[index & 1];
}

// Counts the layer's paints and notes the frame each one drew.
struct PaintWatch : QObject {
  EasyVideoFrameLayerView& view;
  std::int64_t paints = 0;
  qint64 lastKey = 0;
  explicit PaintWatch(EasyVideoFrameLayerView& v) : view(v) { v.installEventFilter(this); }
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) {
      ++paints;
      lastKey = view.frame().cacheKey();
    }
    return false;
  }
};

struct ShownLayer {
  BenchFrameSource source;
  EasyVideoFrameLayerView view;
  explicit ShownLayer(qreal blurRadius) {
    view.resize(kSurface);
    EasyVideoFrameLayerView::Configuration c;
    c.sourceID = "airplay";
    c.framePublisher = EasyVideoFrameLayerView::framePublisher(&source);
    view.configure(c);
    view.setPrivacyBlurRadius(blurRadius);
    view.show();
    QApplication::processEvents();
  }
};

// One frame published, then painted into the window's backing store.
void publishAndPaint(benchmark::State& state, qreal blurRadius) {
  ShownLayer layer(blurRadius);
  PaintWatch watch(layer.view);
  int index = 0;
  for (auto _ : state) {
    emit layer.source.framePublished(frame(++index));
    layer.view.repaint();
  }
  if (watch.paints != state.iterations()) state.SkipWithError("not every frame was painted");
  state.SetItemsProcessed(state.iterations());
}

void BM_EasyFramePaint(benchmark::State& state) { publishAndPaint(state, 0); }
void BM_EasyFramePaintBlurred(benchmark::State& state) { publishAndPaint(state, 28); }

void plainDrawImage(QImage& target, const QImage& image) {
  QPainter p(&target);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(QRectF(QPointF(), QSizeF(kSurface)), image);
  p.end();
  benchmark::DoNotOptimize(target.constBits());
}

// The offscreen window's backing store is an RGB32 image of the surface's size.
QImage plainTarget() { return QImage(kSurface, QImage::Format_RGB32); }

void BM_PlainDrawImage(benchmark::State& state) {
  QImage target = plainTarget();
  int index = 0;
  for (auto _ : state) plainDrawImage(target, frame(++index));
  state.SetItemsProcessed(state.iterations());
}

// Both sides in turns, so that the load of a busy machine falls on both alike.
void BM_EasyFramePaintOverPlain(benchmark::State& state) {
  ShownLayer layer(0);
  QImage target = plainTarget();
  using Clock = std::chrono::steady_clock;
  Clock::duration ours{}, plain{};
  int index = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    emit layer.source.framePublished(frame(++index));
    layer.view.repaint();
    const auto middle = Clock::now();
    plainDrawImage(target, frame(index));
    ours += middle - start;
    plain += Clock::now() - middle;
  }
  state.counters["paint_over_plain"] = double(ours.count()) / double(plain.count());
}

void BM_DecodeH264(benchmark::State& state) {
  const bench::VideoStream& s = bench::videoStream("h264");
  std::int64_t images = 0;
  for (auto _ : state) {
    bench::PlainDecoder decoder("h264", s.configuration);
    for (const Bytes& sample : s.samples) images += decoder.decode(sample);
    images += decoder.flush();
  }
  if (images != std::int64_t(state.iterations() * s.samples.size())) state.SkipWithError("frames went missing");
  state.SetItemsProcessed(images);
}

// Eight frames published in one turn, then the event loop: one paint, of the last.
void BM_EasyFrameBurst(benchmark::State& state) {
  ShownLayer layer(0);
  PaintWatch watch(layer.view);
  int index = 0;
  std::int64_t stale = 0;
  for (auto _ : state) {
    for (int i = 0; i < 8; ++i) emit layer.source.framePublished(frame(++index));
    const std::int64_t before = watch.paints;
    while (watch.paints == before) QApplication::processEvents(QEventLoop::AllEvents, 10);
    if (watch.lastKey != frame(index).cacheKey()) ++stale;
  }
  if (stale) state.SkipWithError("a burst painted an older frame");
  state.counters["paints_per_burst"] = double(watch.paints) / double(state.iterations());
}

}  // namespace

BENCHMARK(BM_EasyFramePaint)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_EasyFramePaintBlurred)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_PlainDrawImage)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_EasyFramePaintOverPlain)->MinTime(4.0)->UseRealTime();
BENCHMARK(BM_DecodeH264)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_EasyFrameBurst)->MinTime(1.0)->UseRealTime();

int main(int argc, char** argv) { return velmora::bench::runQtBenchmarks(argc, argv); }

#include "EasyFrameLayerBench.moc"
