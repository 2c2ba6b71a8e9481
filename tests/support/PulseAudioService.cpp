#include "support/PulseAudioService.h"

#include <cstdlib>

namespace velmora::test {

PulseAudioService::PulseAudioService() {
  if (const char* previous = std::getenv("PULSE_SERVER")) previousServer_ = previous;
  auto runtime = home_.path() / "runtime";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(home_.path() / "home");
  const auto socket = runtime / "native";
  server_ = "unix:" + socket.string();

  ServiceProcess::Options options;
  options.environment = environment();
  options.captureStdout = false;
  daemon_ = std::make_unique<ServiceProcess>(
      std::vector<std::string>{"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes", "-n",
                               "-F", "/dev/null", "--log-target=stderr", "--log-level=error",
                               "-L", std::string("module-null-sink sink_name=") + sinkName,
                               "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket.string()},
      options);
  ready_ = waitUntil(
      [&] {
        return runCommand({"pactl", "info"}, {}, std::chrono::seconds(5), environment()).exitCode == 0;
      },
      std::chrono::seconds(15));
  if (!ready_) {
    failure_ = "pulseaudio did not come up on " + server_;
    return;
  }
  setenv("PULSE_SERVER", server_.c_str(), 1);
}

PulseAudioService::~PulseAudioService() {
  daemon_.reset();
  if (previousServer_)
    setenv("PULSE_SERVER", previousServer_->c_str(), 1);
  else
    unsetenv("PULSE_SERVER");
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
}

PulseAudioService::Recorder::~Recorder() { stop(); }

void PulseAudioService::Recorder::stop() {
  if (process_) process_->stop();
}

}  // namespace velmora::test
