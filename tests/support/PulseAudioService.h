#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/TestServices.h"
#include "support/TestSupport.h"

namespace velmora::test {

// A private PulseAudio server with one null sink ("test"), reachable only
// through its own socket. While it lives, PULSE_SERVER points at it, so
// that Qt Multimedia's default output is the null sink.
class PulseAudioService {
 public:
  PulseAudioService();
  ~PulseAudioService();
  PulseAudioService(const PulseAudioService&) = delete;
  PulseAudioService& operator=(const PulseAudioService&) = delete;

  bool ready() const { return ready_; }
  const std::string& failure() const { return failure_; }
  const std::string& server() const { return server_; }  // "unix:<socket>"
  static constexpr const char* sinkName = "test";
  std::map<std::string, std::string> environment() const;
  // Kills the daemon by its pid, and starts a new one on the same socket.
  void killDaemon();
  bool restartDaemon();
  // Stops the daemon where it stands (SIGSTOP), and lets it go on: its
  // socket still takes connections, but nothing answers meanwhile.
  void pauseDaemon();
  void resumeDaemon();

  // Records the null sink's monitor as raw Float32 until the recorder is
  // stopped or destroyed; the constructor returns once the recording runs.
  class Recorder {
   public:
    Recorder(const PulseAudioService& service, std::filesystem::path file, int sampleRate, int channels);
    ~Recorder();
    void stop();
    bool running() { return process_ && process_->running(); }

   private:
    std::unique_ptr<ServiceProcess> process_;
  };

 private:
  bool startDaemon();

  TempDir home_{"velmora-pulse"};
  std::unique_ptr<ServiceProcess> daemon_;
  std::unique_ptr<ServiceProcess> clock_;
  std::string server_;
  std::optional<std::string> previousServer_;
  bool ready_ = false;
  std::string failure_;
};

}  // namespace velmora::test
