// Velmora at rest: the real velmora on Xvfb with openbox and the
// accessibility bus on (as a user's desktop has it), with an avahi-daemon in
// a namespace of its own, left alone on its home page, its settings page and
// then on the Easy waiting screen with no phone: once as a returning user, once as a new user,
// whose Easy waiting screen begins the pairing tutorial; the returning user's
// Easy window then shows a still picture (the python phone of
// tests/peers/airplay_live_sender.py connects and sends one, then only the
// heartbeat a phone whose screen holds still sends, once a second). For each, after it has settled, the CPU time
// of all its threads per second of wall time (in percent of one core) and
// their wake-ups per second (times a thread was put on a CPU, from
// /proc/PID/task/*/schedstat), also for the main thread alone. The busiest
// threads of each state go to standard error. The Easy waiting screen is
// measured once more on a desktop with no system bus, so no Avahi.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "support/AvahiService.h"
#include "support/MirroringPhone.h"
#include "support/ScreenNumberProbe.h"
#include "support/TestPaths.h"
#include "support/TestSupport.h"
#include "support/VelmoraDesktopSession.h"

namespace {

using namespace velmora::test;
using Clock = std::chrono::steady_clock;

constexpr auto kSettle = std::chrono::seconds(3);
constexpr auto kSample = std::chrono::seconds(6);

struct ThreadTimes {
  std::string name;
  double cpuNs = 0;
  double slices = 0;
};

std::map<int, ThreadTimes> threadTimes(pid_t pid) {
  std::map<int, ThreadTimes> out;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    ThreadTimes t;
    std::ifstream(task.path() / "schedstat") >> t.cpuNs >> t.slices >> t.slices;
    std::getline(std::ifstream(task.path() / "comm"), t.name);
    out[std::stoi(task.path().filename().string())] = t;
  }
  return out;
}

struct Rest {
  double cpuPercent = 0;
  double wakeups = 0;
  double mainWakeups = 0;
};

// Settles, then measures; the busiest threads go to standard error.
Rest measureRest(pid_t pid, const std::string& label) {
  std::this_thread::sleep_for(kSettle);
  const auto before = threadTimes(pid);
  const auto start = Clock::now();
  std::this_thread::sleep_for(kSample);
  const auto after = threadTimes(pid);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Rest rest;
  std::vector<std::pair<double, std::string>> busiest;
  for (const auto& [tid, t] : after) {
    const auto was = before.find(tid);
    const double cpu = t.cpuNs - (was == before.end() ? 0 : was->second.cpuNs);
    const double slices = t.slices - (was == before.end() ? 0 : was->second.slices);
    rest.cpuPercent += cpu / 1e9 / seconds * 100;
    rest.wakeups += slices / seconds;
    if (tid == pid) rest.mainWakeups = slices / seconds;
    if (slices > 0) busiest.emplace_back(slices / seconds, t.name + (tid == pid ? " (main)" : ""));
  }
  std::sort(busiest.rbegin(), busiest.rend());
  std::fprintf(stderr, "%s: %.2f%% CPU, %.1f wake-ups/s (main thread %.1f)\n", label.c_str(), rest.cpuPercent,
               rest.wakeups, rest.mainWakeups);
  for (std::size_t i = 0; i < busiest.size() && i < 6; ++i)
    std::fprintf(stderr, "  %-24s %.1f wake-ups/s\n", busiest[i].second.c_str(), busiest[i].first);
  return rest;
}

void report(benchmark::State& state, const std::string& prefix, const Rest& rest) {
  state.counters[prefix + "_cpu_percent"] = rest.cpuPercent;
  state.counters[prefix + "_wakeups_per_second"] = rest.wakeups;
  state.counters[prefix + "_main_wakeups_per_second"] = rest.mainWakeups;
}

void BM_IdleVelmora(benchmark::State& state, bool returningUser) {
  for (const char* tool : {"xdotool", "avahi-daemon", "tesseract", "import", "ffmpeg"})
    if (!programAvailable(tool)) {
      state.SkipWithError((std::string(tool) + " is not installed").c_str());
      return;
    }
  TempDir streams("velmora-idle-bench");
  const std::filesystem::path stillFile = streams / "still.stream";
  if (returningUser) velmora::bench::writeStreamFile(stillFile, velmora::bench::numberedStream(1));
  Rest home, settings, waiting, still;
  for (auto _ : state) {
    AvahiService avahi;
    if (!avahi.ready()) {
      state.SkipWithError(("avahi: " + avahi.failure()).c_str());
      return;
    }
    VelmoraDesktopSession session("1600x1000x24");
    const bool stored = returningUser ? session.storeReturningUser("dark") : session.storeAppearanceMode("dark");
    if (!session.ready() || !stored ||
        !session.launch({binaryPath("/src/velmora")}, {{"DBUS_SYSTEM_BUS_ADDRESS", AvahiService::busAddress()}}) ||
        !session.find("Start AirPlay mirroring", "push button", 60)) {
      state.SkipWithError(("velmora's home page did not come: " + session.failure() + session.lastMiss()).c_str());
      return;
    }
    const pid_t pid = session.process()->pid();
    home = measureRest(pid, "home");
    if (!session.click("Settings", "push button") || !session.find("Home", "push button", 60)) {
      state.SkipWithError(("no settings page: " + session.lastMiss()).c_str());
      return;
    }
    settings = measureRest(pid, "settings");
    if (!session.click("Home", "push button") || !session.find("Start AirPlay mirroring", "push button", 60)) {
      state.SkipWithError(("no way back home: " + session.lastMiss()).c_str());
      return;
    }
    if (!session.click("Start AirPlay mirroring", "push button") ||
        !session.find("id:easy-video-source-airPlay", "push button", 60)) {
      state.SkipWithError(("no Easy waiting screen: " + session.lastMiss()).c_str());
      return;
    }
    waiting = measureRest(pid, "Easy waiting screen");
    if (!returningUser) continue;
    velmora::bench::ScreenNumberProbe probe;
    const std::uint32_t window = std::stoul(session.window());
    velmora::bench::MirroringPhone phone(avahi, stillFile, 60, 1, 1.0);
    bool shown = false;
    if (probe.connected())
      waitUntil([&] { return (shown = probe.shows(window, 0)) || !phone.process().running(); },
                std::chrono::seconds(180));
    if (!shown) {
      std::string report;
      while (auto line = phone.process().readLine(std::chrono::milliseconds(200))) report += *line;
      state.SkipWithError(
          ("the phone's picture never reached the screen: " + report + "; the PIN reader's looks:\n" + phone.pinReads())
              .c_str());
      return;
    }
    still = measureRest(pid, "Easy with a still picture");
    phone.go();
    phone.process().waitForExit(std::chrono::seconds(60));
  }
  report(state, "home", home);
  report(state, "settings", settings);
  report(state, "easy_waiting", waiting);
  if (returningUser) report(state, "easy_still", still);
}

// A first run before the user has started Avahi: no system bus at all. The
// Easy waiting screen says so and its retries back off, so that at rest it
// costs what it costs with Avahi running.
void BM_IdleVelmoraWithoutAvahi(benchmark::State& state) {
  for (const char* tool : {"xdotool"})
    if (!programAvailable(tool)) {
      state.SkipWithError((std::string(tool) + " is not installed").c_str());
      return;
    }
  Rest waiting;
  for (auto _ : state) {
    TempDir nothing("velmora-idle-no-bus");
    const std::string noBus = "unix:path=" + (nothing / "system_bus_socket").string();
    VelmoraDesktopSession session("1600x1000x24");
    if (!session.ready() || !session.storeReturningUser("dark") ||
        !session.launch({binaryPath("/src/velmora")}, {{"DBUS_SYSTEM_BUS_ADDRESS", noBus}}) ||
        !session.find("Start AirPlay mirroring", "push button", 60)) {
      state.SkipWithError(("velmora's home page did not come: " + session.failure() + session.lastMiss()).c_str());
      return;
    }
    if (!session.click("Start AirPlay mirroring", "push button") ||
        !session.find("id:easy-video-source-airPlay", "push button", 60)) {
      state.SkipWithError(("no Easy waiting screen: " + session.lastMiss()).c_str());
      return;
    }
    waiting = measureRest(session.process()->pid(), "Easy waiting screen without Avahi");
  }
  report(state, "easy_waiting_no_avahi", waiting);
}

}  // namespace

BENCHMARK(BM_IdleVelmoraWithoutAvahi)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_IdleVelmora, ReturningUser, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_IdleVelmora, NewUser, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_MAIN();
