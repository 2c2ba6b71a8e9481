// A long mirroring session: the python phone of
// tests/peers/airplay_live_sender.py streams 1170x2532 H.264 at 60 frames
// per second into the real velmora on Xvfb with openbox (Easy mode, AirPlay,
// found through an avahi-daemon in a namespace of its own, paired with the
// PIN read off the screen) for VELMORA_SOAK_MINUTES minutes (10 by default:
// 36,000 frames), a ten-second numbered stream sent over and over. Every
// 10 s velmora's resident size (VmRSS), open descriptors and threads are
// read from /proc, with the number the window shows then (the stream is
// still live; the samples fall at about the same place of each loop); each
// sample goes to standard error, and the counters keep the figures on the
// waiting screen before the phone, at the start, at 1 and 5 minutes, at the
// last sample and after TEARDOWN. Not part of `make bench`: run it
// alone, in a network namespace of its own, as scripts/run-soak.sh does.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "support/AvahiService.h"
#include "support/MirroringPhone.h"
#include "support/ScreenNumberProbe.h"
#include "support/TestPaths.h"
#include "support/TestSupport.h"
#include "support/VelmoraDesktopSession.h"

namespace {

using namespace velmora;
using namespace velmora::test;
using Clock = std::chrono::steady_clock;

constexpr int kFramesPerSecond = 60;
constexpr int kLoopFrames = 600;  // a multiple of the stream's key-frame interval
constexpr int kLeadIn = 120;
constexpr auto kSampleEvery = std::chrono::seconds(10);

struct Sample {
  double seconds = 0;
  double rssMb = 0;
  int fds = 0;
  int threads = 0;
  int shown = -1;
};

double rssMb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

int entries(const std::filesystem::path& folder) {
  std::error_code error;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator(folder, error); !error && it != std::filesystem::end(it);
       it.increment(error))
    ++n;
  return n;
}

Sample sample(pid_t pid, Clock::time_point began, bench::ScreenNumberProbe& probe) {
  Sample s;
  s.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  s.rssMb = rssMb(pid);
  s.fds = entries("/proc/" + std::to_string(pid) + "/fd");
  s.threads = entries("/proc/" + std::to_string(pid) + "/task");
  s.shown = probe.read().value_or(-1);
  std::fprintf(stderr, "soak t=%4.0fs rss=%.1fMB fds=%d threads=%d shown=%d\n", s.seconds, s.rssMb, s.fds, s.threads,
               s.shown);
  return s;
}

void BM_AirPlaySoak(benchmark::State& state) {
  for (const char* tool : {"xdotool", "tesseract", "import", "ffmpeg", "avahi-daemon"})
    if (!programAvailable(tool)) {
      state.SkipWithError((std::string(tool) + " is not installed").c_str());
      return;
    }
  const char* minutesText = std::getenv("VELMORA_SOAK_MINUTES");
  const int minutes = minutesText ? std::max(1, std::atoi(minutesText)) : 10;
  const int repeat = minutes * 60 * kFramesPerSecond / kLoopFrames;
  TempDir work("velmora-soak");
  const std::filesystem::path streamFile = work / "numbered.stream";
  bench::writeStreamFile(streamFile, bench::numberedStream(kLoopFrames));

  std::vector<Sample> samples;
  std::string error;
  for (auto _ : state) {
    AvahiService avahi;
    VelmoraDesktopSession session("1600x1000x24");
    if (!avahi.ready() || !session.ready()) {
      error = "services: " + avahi.failure() + session.failure();
      break;
    }
    if (!session.storeReturningUser("dark") ||
        !session.launch({binaryPath("/src/velmora")}, {{"DBUS_SYSTEM_BUS_ADDRESS", AvahiService::busAddress()}}) ||
        !session.click("Start AirPlay mirroring", "push button") ||
        !session.find("id:easy-video-source-airPlay", "push button", 60)) {
      error = "no Easy waiting screen: " + session.lastMiss();
      break;
    }
    const pid_t pid = session.process()->pid();
    bench::ScreenNumberProbe probe;
    const Sample idle = sample(pid, Clock::now(), probe);
    bench::MirroringPhone phone(avahi, streamFile, kFramesPerSecond, kLeadIn, 0, repeat);
    const std::uint32_t window = std::stoul(session.window());
    if (!probe.connected() || !waitUntil([&] { return probe.shows(window, kLeadIn - 1); }, std::chrono::seconds(180))) {
      error = "the lead-in never reached the screen; PIN reads:\n" + phone.pinReads();
      break;
    }
    phone.go();
    const auto began = Clock::now();
    samples.push_back(sample(pid, began, probe));
    // The phone's report is one long line (every send time): read as it comes, or the pipe fills.
    std::optional<std::string> report;
    for (auto next = began + kSampleEvery; !report && phone.process().running();) {
      report = phone.process().readLine(std::chrono::milliseconds(200));
      if (!report && Clock::now() >= next) {
        samples.push_back(sample(pid, began, probe));
        next += kSampleEvery;
      }
    }
    if (!report) report = phone.process().readLine(std::chrono::seconds(5));
    const auto out = nlohmann::json::parse(report.value_or("{}"), nullptr, false);
    if (out.is_discarded() || out.contains("error") || !out.contains("sent"))
      error = "the phone failed: " + report.value_or("").substr(0, 400);
    else state.counters["frames_sent"] = double(out["sent"].get<int>());
    // After TEARDOWN the session's threads end one after another.
    waitUntil([&] { return entries("/proc/" + std::to_string(pid) + "/task") <= idle.threads; },
              std::chrono::seconds(30));
    samples.push_back(sample(pid, began, probe));
    samples.insert(samples.begin(), idle);
  }
  if (!error.empty() || samples.size() < 4) {
    state.SkipWithError(error.empty() ? "no samples" : error.c_str());
    return;
  }
  const auto at = [&](double seconds) {
    for (std::size_t i = 1; i + 1 < samples.size(); ++i)
      if (samples[i].seconds >= seconds - 1) return samples[i];
    return samples[samples.size() - 2];
  };
  // samples: idle, the start, every 10 s, after TEARDOWN.
  const Sample& last = samples[samples.size() - 2];
  for (const auto& [name, s] : std::map<std::string, Sample>{{"0idle", samples[0]},
                                                             {"1start", samples[1]},
                                                             {"2min1", at(60)},
                                                             {"3min5", at(300)},
                                                             {"4end", last},
                                                             {"5torn_down", samples.back()}}) {
    state.counters["rss_mb_" + name] = s.rssMb;
    state.counters["fds_" + name] = s.fds;
    state.counters["threads_" + name] = s.threads;
  }
  state.counters["minutes"] = minutes;
}

}  // namespace

BENCHMARK(BM_AirPlaySoak)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK_MAIN();
