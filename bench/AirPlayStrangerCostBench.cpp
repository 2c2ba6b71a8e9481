// What a stranger costs the receiver: ten thousand connections one after
// another, each asking OPTIONS and closing without pairing, against the
// receiver tool. Counted from the tool's side: its CPU time, the bytes of
// log it wrote and how far its resident memory rose over its idle size
// (sampled every 250 connections). Beside it, the floor under the CPU figure:
// a bare listener that does only what the peer sees of the receiver, over
// the same sockets, for the same peer.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

constexpr int strangers = 10000;

// utime + stime of a process, in seconds.
double cpuSecondsOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::filesystem::path toolPath() {
  return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "tests/tools/airplay-receiver-tool";
}

struct Tool {
  Tool() {
    logPath = std::filesystem::temp_directory_path() / ("velmora-stranger-bench-" + std::to_string(::getpid()));
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      FILE* log = std::fopen(logPath.c_str(), "w");
      if (log) ::dup2(::fileno(log), STDERR_FILENO);
      const std::string path = toolPath().string();
      ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    events = ::fdopen(out[0], "r");
    char line[4096];
    if (!events || !std::fgets(line, sizeof line, events)) throw std::runtime_error("no hello from the tool");
    const std::string hello = line;
    const auto at = hello.find("\"controlPort\":");
    if (at == std::string::npos) throw std::runtime_error("no control port: " + hello);
    port = static_cast<std::uint16_t>(std::stoi(hello.substr(at + 14)));
    // Its events are read and dropped, so that a full pipe never stops it.
    drain = std::thread([file = events] {
      char skipped[4096];
      while (std::fgets(skipped, sizeof skipped, file)) {
      }
    });
  }
  ~Tool() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    if (drain.joinable()) drain.join();
    if (events) std::fclose(events);
    std::filesystem::remove(logPath);
  }
  double cpuSeconds() const { return cpuSecondsOf(pid); }
  long memoryKB(const std::string& name) const {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with(name + ":")) return std::stol(line.substr(name.size() + 1));
    return 0;
  }
  long logBytes() const { return static_cast<long>(std::filesystem::file_size(logPath)); }

  pid_t pid = -1;
  FILE* events = nullptr;
  std::thread drain;
  std::filesystem::path logPath;
  std::uint16_t port = 0;
};

// The head of the reply, empty when none came.
std::string askAndLeave(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    static const std::string options = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    if (::send(fd, options.data(), options.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(options.size())) {
      char buffer[2048];
      while (reply.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  ::close(fd);
  return reply;
}

bool isAnswer(const std::string& reply) { return reply.starts_with("RTSP/1.0 200"); }

// A listener in a process of its own that accepts one connection at a time,
// reads the request, writes the receiver's own reply and closes once the
// peer has: what any receiver must do for a stranger, and nothing more.
struct BareListener {
  explicit BareListener(const std::string& reply) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("bare listener");
    port = ntohs(address.sin_port);
    pid = ::fork();
    if (pid == 0) {
      // No allocation after the fork: the request is read into a fixed buffer.
      static char request[65536];
      for (;;) {
        int client = ::accept(fd, nullptr, nullptr);
        if (client < 0) continue;
        std::size_t got = 0;
        while (got < sizeof request && !::memmem(request, got, "\r\n\r\n", 4)) {
          ssize_t n = ::recv(client, request + got, sizeof request - got, 0);
          if (n <= 0) break;
          got += static_cast<std::size_t>(n);
        }
        (void)!::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
        char buffer[2048];
        while (::recv(client, buffer, sizeof buffer, 0) > 0) {
        }
        ::close(client);
      }
    }
    ::close(fd);
  }
  ~BareListener() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  pid_t pid = -1;
  std::uint16_t port = 0;
};

void BM_StrangerConnections(benchmark::State& state) {
  Tool tool;
  // Settle the idle receiver first: its start-up is no stranger's cost.
  std::string reply;
  for (int i = 0; i < 20; ++i) reply = askAndLeave(tool.port);
  ::usleep(500000);
  const long idleKB = tool.memoryKB("VmRSS");
  const double cpuBefore = tool.cpuSeconds();
  const long logBefore = tool.logBytes();
  long answered = 0;
  long peakKB = idleKB;
  for (auto _ : state)
    for (int i = 0; i < strangers; ++i) {
      answered += isAnswer(askAndLeave(tool.port));
      if (i % 250 == 0) peakKB = std::max(peakKB, tool.memoryKB("VmRSS"));
    }
  const double connections = static_cast<double>(strangers) * static_cast<double>(state.iterations());
  state.counters["cpu_ms_per_stranger"] = (tool.cpuSeconds() - cpuBefore) * 1000.0 / connections;
  {
    BareListener bare(reply);
    const double bareBefore = cpuSecondsOf(bare.pid);
    long bareAnswered = 0;
    for (int i = 0; i < strangers; ++i) bareAnswered += isAnswer(askAndLeave(bare.port));
    state.counters["bare_listener_cpu_ms"] = (cpuSecondsOf(bare.pid) - bareBefore) * 1000.0 / strangers;
    state.counters["bare_listener_answered_share"] = static_cast<double>(bareAnswered) / strangers;
  }
  state.counters["log_bytes_per_stranger"] = static_cast<double>(tool.logBytes() - logBefore) / connections;
  state.counters["memory_rise_mb"] = static_cast<double>(peakKB - idleKB) / 1024.0;
  state.counters["answered_share"] = static_cast<double>(answered) / connections;
}

}  // namespace

BENCHMARK(BM_StrangerConnections)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
