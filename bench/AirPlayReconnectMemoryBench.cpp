// Memory per reconnect: the python3 phone of tests/peers/airplay_phone.py
// pairs once with the receiver tool, then comes back 100 times, each time a
// whole short session over new connections (pair-verify, SETUP of mirror
// and audio, 30 frames of 1170x2532 H.264 with sound, TEARDOWN). How far the
// tool's resident size rises per cycle past the first 20, which fill the
// caches and pools a first session grows, is what each reconnect keeps.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "Platform/Core/ProcessLauncher.h"
#include "support/BenchVideoStreams.h"
#include "support/PulseAudioService.h"
#include "support/TestPaths.h"
#include "support/TestSupport.h"

namespace {

using namespace velmora;
using json = nlohmann::json;

constexpr int kCycles = 100;
constexpr int kWarmUpCycles = 20;

// The median of the slopes between every two samples: the allocator gives
// pages back in steps, which would tip a least-squares line.
double medianSlopePerSample(const std::vector<double>& ys) {
  std::vector<double> slopes;
  for (std::size_t i = 0; i < ys.size(); ++i)
    for (std::size_t j = i + 1; j < ys.size(); ++j) slopes.push_back((ys[j] - ys[i]) / static_cast<double>(j - i));
  if (slopes.empty()) return 0;
  auto middle = slopes.begin() + static_cast<std::ptrdiff_t>(slopes.size() / 2);
  std::nth_element(slopes.begin(), middle, slopes.end());
  return *middle;
}

void BM_ReconnectCycles(benchmark::State& state) {
  test::PulseAudioService pulse;
  if (!pulse.ready()) {
    state.SkipWithError(("no PulseAudio for the session's sound: " + pulse.failure()).c_str());
    return;
  }
  char pattern[] = "/tmp/velmora-reconnect-bench-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
  const std::filesystem::path dir(pattern);
  bench::writeStreamFile(dir / "h264.stream",
                         bench::encodeStream(bench::kStreamFrames, {"-c:v", "libx264", "-preset", "ultrafast", "-tune",
                                                                    "zerolatency", "-bf", "0", "-g", "30"}));
  json config;
  config["cycles"] = kCycles;
  config["audioUnits"] = test::fixturesDir() + "/aac-eld/eld44100_480.raw";
  config["streams"] = {{{"codec", "h264"},
                        {"file", (dir / "h264.stream").string()},
                        {"width", bench::kStreamWidth},
                        {"height", bench::kStreamHeight}}};
  std::ofstream(dir / "cycles.json") << config.dump();
  json result;
  for (auto _ : state) {
    ProcessLauncher::Options options;
    options.timeout = std::chrono::seconds(900);
    auto run =
        ProcessLauncher::run("/usr/bin/python3",
                             {test::sourcePath("tests/peers/airplay_phone.py"), "cycles",
                              test::binaryDir() + "/tests/tools/airplay-receiver-tool", (dir / "cycles.json").string()},
                             options);
    if (!run || run->exitCode != 0) {
      state.SkipWithError(("the phone failed: " + (run ? run->standardError : run.error().message)).c_str());
      std::filesystem::remove_all(dir);
      return;
    }
    result = json::parse(run->standardOutput, nullptr, false);
  }
  std::filesystem::remove_all(dir);
  if (result.is_discarded() || result.contains("error") || result["rssKB"].size() != kCycles) {
    state.SkipWithError(("the cycles failed: " + result.dump().substr(0, 400)).c_str());
    return;
  }
  std::vector<double> settled;
  for (std::size_t i = kWarmUpCycles; i < kCycles; ++i) settled.push_back(result["rssKB"][i].get<double>());
  state.counters["cycles"] = kCycles;
  state.counters["rss_after_warm_up_mb"] = settled.front() / 1024.0;
  state.counters["rss_at_end_mb"] = settled.back() / 1024.0;
  state.counters["memory_kb_per_cycle"] = medianSlopePerSample(settled);
}

}  // namespace

BENCHMARK(BM_ReconnectCycles)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
