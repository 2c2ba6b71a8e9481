// A live mirroring session: the receiver tool against the python3 phone of
// tests/peers/airplay_live_sender.py on loopback, streaming 1170x2532 H.264
// that ffmpeg makes (60 frames per second, 8 slices per frame, 12 Mb/s),
// first paced as a phone sends it, then as fast as TCP allows. Each run
// reports the publish latency (from the start of a packet's write to its
// frame's publication on the tool's main thread: median, p99, max), the
// tool's peak resident size and the frames sent, published and replaced.
// The plain baseline decodes and converts the same frames with libavcodec
// alone, one frame per iteration, on this machine in the same run.
#include <benchmark/benchmark.h>

#include <QImage>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "Platform/Core/ProcessLauncher.h"
#include "support/BenchVideoStreams.h"

namespace {

using namespace velmora;
using json = nlohmann::json;

constexpr int kFramesPerSecond = 60;
constexpr int kSeconds = 10;
constexpr double kFrameIntervalMs = 1000.0 / kFramesPerSecond;
constexpr double kFrameBytes = double(bench::kStreamWidth) * bench::kStreamHeight * 4;  // one BGRA frame

const bench::VideoStream& liveStream() {
  static bench::VideoStream stream =
      bench::encodeStream(kFramesPerSecond * kSeconds,
                          {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-bf", "0", "-g", "60",
                           "-b:v", "12M", "-maxrate", "12M", "-bufsize", "1M", "-x264-params", "slices=8"});
  return stream;
}

// The sender's stream file: the configuration, then each access unit.
std::filesystem::path streamFile() {
  static std::filesystem::path path = [] {
    char pattern[] = "/tmp/velmora-live-bench-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    std::filesystem::path file = std::filesystem::path(pattern) / "h264.stream";
    bench::writeStreamFile(file, liveStream());
    return file;
  }();
  return path;
}

void BM_LiveSession(benchmark::State& state, const std::string& mode) {
  if (std::string(VELMORA_RECEIVER_TOOL).empty()) {
    state.SkipWithError("built without the receiver tool (VELMORA_BUILD_TESTS=OFF)");
    return;
  }
  const std::filesystem::path file = streamFile();
  json result;
  for (auto _ : state) {
    ProcessLauncher::Options options;
    options.timeout = std::chrono::seconds(240);
    auto run = ProcessLauncher::run("/usr/bin/python3",
                                    {std::string(VELMORA_SOURCE_DIR) + "/tests/peers/airplay_live_sender.py",
                                     VELMORA_RECEIVER_TOOL, file.string(), mode, std::to_string(bench::kStreamWidth),
                                     std::to_string(bench::kStreamHeight), std::to_string(kFramesPerSecond)},
                                    options);
    if (!run || run->exitCode != 0) {
      state.SkipWithError(("the sender failed: " + (run ? run->standardError : run.error().message)).c_str());
      return;
    }
    result = json::parse(run->standardOutput);
  }
  if (result.contains("error") || !result["latencyMs"]["p99"].is_number()) {
    state.SkipWithError(("the session failed: " + result.dump().substr(0, 400)).c_str());
    return;
  }
  const json& latency = result["latencyMs"];
  const double sent = result["sent"].get<double>(), published = result["published"].get<double>();
  const double peak = result["peakRssBytes"].get<double>();
  state.counters["sent"] = sent;
  state.counters["published"] = published;
  state.counters["replaced"] = result["replaced"].get<double>();
  state.counters["last_frame_published"] = result["lastFrame"].get<bool>() ? 1 : 0;
  state.counters["send_seconds"] = result["seconds"].get<double>();
  state.counters["median_ms"] = latency["median"].get<double>();
  state.counters["p99_ms"] = latency["p99"].get<double>();
  state.counters["max_ms"] = latency["max"].get<double>();
  // A stream's start-up cost shows in its first frames.
  for (std::size_t i = 0; i < 3 && result["firstMs"].is_array() && i < result["firstMs"].size(); ++i)
    if (result["firstMs"][i].is_number())
      state.counters["frame" + std::to_string(i + 1) + "_ms"] = result["firstMs"][i].get<double>();
  state.counters["peak_rss_mb"] = peak / (1024 * 1024);
  state.counters["p99_over_frame_interval"] = latency["p99"].get<double>() / kFrameIntervalMs;
  state.counters["peak_rss_over_frame_bytes"] = peak / kFrameBytes;
  state.counters["published_over_sent"] = published / sent;
}

// libavcodec and the same conversion alone, decoder kept: one frame of the
// live stream per iteration, in stream order.
void BM_PlainDecodeConvertFrame(benchmark::State& state) {
  const bench::VideoStream& s = liveStream();
  bench::PlainDecoder decoder("h264", s.configuration);
  std::size_t next = 0;
  for (auto _ : state) {
    if (decoder.decode(s.samples[next]) != 1) {
      state.SkipWithError("libavcodec held a frame back");
      return;
    }
    next = (next + 1) % s.samples.size();  // around again from the first key frame
  }
}

}  // namespace

BENCHMARK(BM_PlainDecodeConvertFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_LiveSession, Paced, std::string("paced"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_LiveSession, Burst, std::string("burst"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

BENCHMARK_MAIN();
