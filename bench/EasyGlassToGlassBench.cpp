// Phone to screen: the python phone of tests/peers/airplay_live_sender.py
// streams 1170x2532 H.264 at 60 frames per second into the real velmora on
// Xvfb with openbox (Easy mode, AirPlay; found through an avahi-daemon in a
// namespace of its own, paired with the PIN read off the screen), and a
// probe reads the Easy window's pixels from the X server every millisecond.
// Each picture carries its number as large coloured blocks; a number's
// latency is from the start of its packet's write to the first read that
// shows it (both on CLOCK_MONOTONIC). A lead-in of frames lets the window
// settle first and is not counted.
//
// The split of the median: "publication" is send to publication on the
// receiver tool's main thread for the same stream (the receiver path
// without a window), of which "convert" is the conversion of a decoded
// frame with its copy at the size shown; "paint" the Easy picture layer's
// paint of one such frame at the size the window shows it (this process,
// offscreen), and the rest is the hand-over to velmora's main thread, the
// paints of the overlays above the picture and the flush to the X server.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

extern "C" {
#include <libavutil/frame.h>
}

#include "Platform/Video/VideoImageBuffer.h"
#include "Platform/Video/VideoImageConverter.h"
#include "Views/Easy/EasyVideoFrameLayerView.h"
#include "support/AvahiService.h"
#include "support/BenchVideoStreams.h"
#include "support/MirroringPhone.h"
#include "support/QtBenchMain.h"
#include "support/ScreenNumberProbe.h"
#include "support/TestPaths.h"
#include "support/TestSupport.h"
#include "support/VelmoraDesktopSession.h"

namespace {

using namespace velmora;
using namespace velmora::test;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kFramesPerSecond = 60;
constexpr int kLeadIn = 120, kMeasured = 600;
constexpr double kFrameIntervalMs = 1000.0 / kFramesPerSecond;

const bench::VideoStream& numberedStream() {
  static bench::VideoStream stream = bench::numberedStream(kLeadIn + kMeasured);
  return stream;
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t index = std::size_t(std::max(0.0, std::ceil(fraction * double(values.size())) - 1));
  return values[std::min(index, values.size() - 1)];
}

// The Easy picture layer's paint of a decoded phone frame at `size`, as
// velmora's window draws it (from the converter's copy at the size shown),
// and the conversion of such a frame, copy included: the medians of many.
struct LayerTimes {
  double paintMs = 0, convertMs = 0;
};

LayerTimes layerTimes(QSize size) {
  AVFrame* yuv = av_frame_alloc();
  yuv->format = AV_PIX_FMT_YUV420P;
  yuv->width = bench::kStreamWidth;
  yuv->height = bench::kStreamHeight;
  if (av_frame_get_buffer(yuv, 0) != 0) return {};
  for (int plane : {0, 1, 2})
    std::memset(yuv->data[plane], plane ? 128 : 90,
                std::size_t(yuv->linesize[plane]) * (plane ? yuv->height / 2 : yuv->height));
  const VideoImageBuffer picture(yuv);
  av_frame_free(&yuv);
  VideoImageConverter converter;
  const QRect all(0, 0, bench::kStreamWidth, bench::kStreamHeight);
  EasyVideoFrameLayerView view;
  view.resize(size);
  QImage target(size, QImage::Format_RGB32);
  view.display(converter.makeImage(picture, all));
  view.render(&target);  // tells the converter the size shown
  std::vector<double> paints, conversions;
  for (int i = 0; i < 240; ++i) {
    auto start = Clock::now();
    const QImage frame = converter.makeImage(picture, all);
    conversions.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    view.display(frame);
    start = Clock::now();
    view.render(&target);
    paints.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return {percentile(paints, 0.5), percentile(conversions, 0.5)};
}

struct GlassResult {
  std::vector<double> latencies;
  int sent = 0;
  QSize picture;
  std::string error;
};

GlassResult failed(std::string why) {
  GlassResult result;
  result.error = std::move(why);
  return result;
}

GlassResult runGlassToGlass(const std::filesystem::path& streamFile) {
  GlassResult result;
  AvahiService avahi;
  if (!avahi.ready()) return failed("avahi: " + avahi.failure());
  VelmoraDesktopSession session("1600x1000x24");
  if (!session.ready()) return failed("desktop: " + session.failure());
  if (!session.storeReturningUser("dark") ||
      !session.launch({binaryPath("/src/velmora")}, {{"DBUS_SYSTEM_BUS_ADDRESS", AvahiService::busAddress()}}))
    return failed("velmora did not start");
  if (!session.click("Start AirPlay mirroring", "push button") ||
      !session.find("id:easy-video-source-airPlay", "push button", 60))
    return failed("no Easy waiting screen: " + session.lastMiss());

  bench::MirroringPhone phone(avahi, streamFile, kFramesPerSecond, kLeadIn);

  bench::ScreenNumberProbe probe;
  if (!probe.connected()) return failed("no X connection");
  const std::uint32_t window = std::stoul(session.window());
  // The lead-in's pictures show where the blocks are; the last of them
  // stays on screen until the measured part begins.
  auto lastLeadInShown = [&] { return probe.shows(window, kLeadIn - 1); };
  if (!waitUntil(lastLeadInShown, std::chrono::seconds(180))) return failed("the lead-in never reached the screen");
  // The window keeps its size from here; read it once more to be sure.
  if (!waitUntil(lastLeadInShown, std::chrono::seconds(10))) return failed("the window changed after the lead-in");
  if (const auto rect = probe.windowRect(window)) result.picture = rect->size();

  std::vector<std::optional<Clock::time_point>> seen(kLeadIn + kMeasured);
  phone.go();
  const auto deadline = Clock::now() + std::chrono::seconds(kMeasured / kFramesPerSecond + 60);
  auto next = Clock::now();
  int last = kLeadIn - 1;
  while (Clock::now() < deadline && last < kLeadIn + kMeasured - 1) {
    next += std::chrono::milliseconds(1);
    std::this_thread::sleep_until(next);
    if (Clock::now() > next + std::chrono::milliseconds(5)) next = Clock::now();  // preempted: no burst of reads
    const std::optional<int> number = probe.read();
    const auto at = Clock::now();
    if (!number || *number == last || *number >= int(seen.size())) continue;
    last = std::max(last, *number);
    if (!seen[*number]) seen[*number] = at;
  }
  const auto exit = phone.process().waitForExit(std::chrono::seconds(60));
  std::string report;
  while (auto line = phone.process().readLine(std::chrono::milliseconds(500))) report += *line;
  const json out = json::parse(report.empty() ? "{}" : report, nullptr, false);
  if (exit != 0 || out.is_discarded() || out.contains("error") || !out.contains("sentAt"))
    return failed("the phone failed: " + report.substr(0, 400));
  const std::vector<std::int64_t> sentAt = out["sentAt"].get<std::vector<std::int64_t>>();
  result.sent = std::max(0, int(sentAt.size()) - kLeadIn);
  for (int n = kLeadIn; n < int(sentAt.size()) && n < int(seen.size()); ++n)
    if (seen[n])
      result.latencies.push_back(
          double(std::chrono::duration_cast<std::chrono::nanoseconds>(seen[n]->time_since_epoch()).count() -
                 sentAt[n]) /
          1e6);
  return result;
}

void BM_EasyGlassToGlass(benchmark::State& state) {
  for (const char* tool : {"xdotool", "tesseract", "import", "ffmpeg", "avahi-daemon"})
    if (!programAvailable(tool)) {
      state.SkipWithError((std::string(tool) + " is not installed").c_str());
      return;
    }
  char pattern[] = "/tmp/velmora-glass-bench-XXXXXX";
  if (!mkdtemp(pattern)) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const std::filesystem::path streamFile = std::filesystem::path(pattern) / "numbered.stream";
  bench::writeStreamFile(streamFile, numberedStream());
  GlassResult glass;
  json publication;
  for (auto _ : state) {
    glass = runGlassToGlass(streamFile);
    if (!glass.error.empty()) break;
    // The receiver path alone on the same stream, for the split.
    auto run = runCommand(
        {python(), sourcePath("tests/peers/airplay_live_sender.py"), binaryPath("/tests/tools/airplay-receiver-tool"),
         streamFile.string(), "paced", std::to_string(bench::kStreamWidth), std::to_string(bench::kStreamHeight),
         std::to_string(kFramesPerSecond)},
        {}, std::chrono::seconds(240));
    publication = json::parse(run.out.empty() ? "{}" : run.out, nullptr, false);
  }
  std::filesystem::remove_all(pattern);
  if (!glass.error.empty() || glass.latencies.empty()) {
    state.SkipWithError(("phone to screen: " + (glass.error.empty() ? "no frame shown" : glass.error)).c_str());
    return;
  }
  const double median = percentile(glass.latencies, 0.5), p99 = percentile(glass.latencies, 0.99);
  state.counters["sent"] = glass.sent;
  state.counters["shown"] = double(glass.latencies.size());
  state.counters["median_ms"] = median;
  state.counters["p99_ms"] = p99;
  state.counters["max_ms"] = percentile(glass.latencies, 1.0);
  state.counters["p99_over_frame_interval"] = p99 / kFrameIntervalMs;
  state.counters["shown_over_sent"] = glass.sent ? double(glass.latencies.size()) / glass.sent : 0;
  state.counters["window_width"] = glass.picture.width();
  state.counters["window_height"] = glass.picture.height();
  const LayerTimes layer = layerTimes(glass.picture);
  const double paint = layer.paintMs;
  state.counters["split_paint_ms"] = paint;
  state.counters["split_convert_ms"] = layer.convertMs;
  if (publication.is_object() && publication.contains("latencyMs") && publication["latencyMs"]["median"].is_number()) {
    const double published = publication["latencyMs"]["median"].get<double>();
    state.counters["split_publication_ms"] = published;
    state.counters["split_handover_wait_flush_ms"] = median - published - paint;
  }
}

}  // namespace

BENCHMARK(BM_EasyGlassToGlass)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

int main(int argc, char** argv) { return velmora::bench::runQtBenchmarks(argc, argv); }
