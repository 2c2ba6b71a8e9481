#include "support/PulseAudioService.h"

#include <cstdlib>
#include <regex>

#include <signal.h>

namespace velmora::test {

PulseAudioService::PulseAudioService() {
  if (const char* previous = std::getenv("PULSE_SERVER")) previousServer_ = previous;
  auto runtime = home_.path() / "runtime";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(home_.path() / "home");
  server_ = "unix:" + (runtime / "native").string();

  setenv("PULSE_SERVER", server_.c_str(), 1);
  startDaemon();
}

bool PulseAudioService::startDaemon() {
  const auto socket = std::filesystem::path(server_.substr(5));
  ServiceProcess::Options options;
  options.environment = environment();
  options.captureStdout = false;
  daemon_ = std::make_unique<ServiceProcess>(
      std::vector<std::string>{"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes", "-n", "-F",
                               "/dev/null", "--log-target=stderr", "--log-level=error", "-L",
                               std::string("module-null-sink sink_name=") + sinkName, "-L",
                               "module-native-protocol-unix auth-anonymous=1 socket=" + socket.string()},
      options);
  ready_ = waitUntil(
      [&] {
        return runCommand({"pactl", "info"}, {}, std::chrono::seconds(5), environment()).exitCode == 0;
      },
      std::chrono::seconds(15));
  if (!ready_) {
    failure_ = "pulseaudio did not come up on " + server_;
    return false;
  }
  // A fresh null sink renders seconds ahead while nothing asks for low
  // latency, which starves the first streams for up to two seconds. A
  // low-latency stream of silence keeps it ticking like a sound card; a
  // suspend and resume restarts its render clock with that latency.
  ServiceProcess::Options clockOptions;
  clockOptions.environment = environment();
  clockOptions.captureStdout = false;
  clock_ = std::make_unique<ServiceProcess>(
      std::vector<std::string>{"pacat", "--latency-msec=10", "--raw", "--format=float32le", "--rate=48000",
                               "--channels=2", "/dev/zero"},
      clockOptions);
  ready_ = waitUntil(
      [&] {
        auto r = runCommand({"pactl", "list", "short", "sink-inputs"}, {}, std::chrono::seconds(5), environment());
        return r.exitCode == 0 && !r.out.empty();
      },
      std::chrono::seconds(10));
  if (!ready_) {
    failure_ = "the null sink's clock stream did not start";
    return false;
  }
  runCommand({"pactl", "suspend-sink", sinkName, "1"}, {}, std::chrono::seconds(5), environment());
  runCommand({"pactl", "suspend-sink", sinkName, "0"}, {}, std::chrono::seconds(5), environment());
  ready_ = waitUntil(
      [&] {
        auto r = runCommand({"pactl", "list", "sinks"}, {}, std::chrono::seconds(5), environment());
        std::smatch m;
        static const std::regex latency(R"(\n\s*Latency: ([0-9]+) usec)");
        return r.exitCode == 0 && std::regex_search(r.out, m, latency) && std::stol(m[1]) < 100000;
      },
      std::chrono::seconds(10));
  if (!ready_) {
    failure_ = "the null sink did not settle to a low latency";
    return false;
  }
  return true;
}

void PulseAudioService::killDaemon() {
  // As a crash would: by its pid, with no goodbye to its clients.
  if (daemon_ && daemon_->pid() > 0) ::kill(daemon_->pid(), SIGKILL);
  if (daemon_) daemon_->waitForExit(std::chrono::seconds(10));
  clock_.reset();
  daemon_.reset();
  ready_ = false;
}

void PulseAudioService::pauseDaemon() {
  if (daemon_ && daemon_->pid() > 0) ::kill(daemon_->pid(), SIGSTOP);
}

void PulseAudioService::resumeDaemon() {
  if (daemon_ && daemon_->pid() > 0) ::kill(daemon_->pid(), SIGCONT);
}

bool PulseAudioService::restartDaemon() {
  failure_.clear();
  return startDaemon();
}


PulseAudioService::~PulseAudioService() {
  resumeDaemon();  // a paused daemon would not hear that it is to end
  clock_.reset();
  daemon_.reset();
  if (previousServer_) setenv("PULSE_SERVER", previousServer_->c_str(), 1);
  else unsetenv("PULSE_SERVER");
}

std::map<std::string, std::string> PulseAudioService::environment() const {
  return {{"PULSE_SERVER", server_},
          {"HOME", (home_.path() / "home").string()},
          {"XDG_RUNTIME_DIR", (home_.path() / "runtime").string()},
          {"XDG_CONFIG_HOME", (home_.path() / "home" / ".config").string()}};
}

PulseAudioService::Recorder::Recorder(const PulseAudioService& service, std::filesystem::path file, int sampleRate,
                                      int channels) {
  ServiceProcess::Options options;
  options.environment = service.environment();
  options.captureStdout = false;
  // A running recording also keeps the null sink's clock going, so a new
  // playback stream starts at once instead of after the sink's long idle block.
  process_ = std::make_unique<ServiceProcess>(
      std::vector<std::string>{"/bin/sh", "-c",
                               "exec parec -d \"$1\" --raw --format=float32le --rate=\"$2\" --channels=\"$3\" "
                               "--latency-msec=20 > \"$4\"",
                               "parec", std::string(sinkName) + ".monitor", std::to_string(sampleRate),
                               std::to_string(channels), file.string()},
      options);
  // Only what is played after the recording stream is up gets recorded.
  waitUntil(
      [&] {
        auto r = runCommand({"pactl", "list", "short", "source-outputs"}, {}, std::chrono::seconds(5),
                            service.environment());
        return r.exitCode == 0 && !r.out.empty();
      },
      std::chrono::seconds(10));
}

PulseAudioService::Recorder::~Recorder() { stop(); }

void PulseAudioService::Recorder::stop() {
  if (process_) process_->stop();
}

}  // namespace velmora::test
