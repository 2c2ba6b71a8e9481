// A control request whose body arrives one byte per segment, after 950 KB of
// headers, against the same body trickled after a header block of a few
// hundred bytes: the work per received byte must not grow with the headers
// already buffered.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <atomic>
#include <stdexcept>
#include <string>

#include "AirPlay/AirPlayControlServer.h"
#include "Platform/Queues/SerialQueue.h"

using namespace velmora;

namespace {

constexpr int bodyBytes = 2000;

// Runs the server on its own queue. The constructor returns only once the Ready event has stored a
// port, so a client can connect straight away.
struct Receiver {
  Receiver() {
    queue.sync([&] {
      server = AirPlayControlServer::create(
          queue,
          [this](const AirPlayControlServer::Event& event) {
            if (auto* ready = std::get_if<AirPlayControlServer::Event::Ready>(&event.value)) port = ready->port;
          },
          [](const AirPlayControlRequest&, const AirPlayControlServer::Endpoint&, AirPlayControlServer::Respond r) {
            // Every request gets an empty 200, which lets readReply stop at the end of the
            // headers.
            r({200, "OK", {}, {}});
          });
      server->start();
    });
    while (port == 0) queue.drain();
  }
  // The server is stopped and released on its queue, while the members its callbacks use still
  // exist.
  ~Receiver() {
    queue.sync([&] {
      server->stop("bench finished");
      server.reset();
    });
  }
  SerialQueue queue{"com.tamsel.Velmora.bench.control"};
  std::shared_ptr<AirPlayControlServer> server;
  // Written by the event handler and polled by the constructing thread, hence atomic; 0 means not
  // ready yet.
  std::atomic<std::uint16_t> port{0};
};

int connectTo(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("connect");
  // With Nagle's algorithm on, the kernel could merge the single body bytes into larger segments,
  // and the trickle would be lost.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void sendAll(int fd, const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    // send may take only part of the data, so the loop goes on from the count it returned.
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send");
    sent += static_cast<std::size_t>(n);
  }
}

void readReply(int fd) {
  std::string reply;
  char chunk[4096];
  while (reply.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) throw std::runtime_error("no reply");
    reply.append(chunk, static_cast<std::size_t>(n));
  }
}

void trickle(benchmark::State& state, std::size_t headerBytes) {
  Receiver receiver;
  std::string head = "POST /feedback RTSP/1.0\r\nCSeq: 1\r\n";
  // Each padding line is 11 + 988 + 2 = 1001 bytes. A target of 950000 takes 949 of them, for a
  // head of 950007 bytes in the end; a target of 300 takes none and leaves 58.
  const std::string line = "X-Padding: " + std::string(988, 'p') + "\r\n";
  while (head.size() + line.size() < headerBytes) head += line;
  head += "Content-Length: " + std::to_string(bodyBytes) + "\r\n\r\n";
  int fd = connectTo(receiver.port);
  // All iterations share one connection, so each reply is read before the next request goes out.
  // The time includes sending the head.
  for (auto _ : state) {
    sendAll(fd, head);
    // The announced length is reached only with the last of these one-byte sends.
    for (int i = 0; i < bodyBytes; ++i) sendAll(fd, "b");
    readReply(fd);
  }
  ::close(fd);
  state.counters["head_bytes"] = static_cast<double>(head.size());
}

void BM_ControlTrickleAfterLargeHeaders(benchmark::State& state) { trickle(state, 950000); }
void BM_ControlTrickleAfterSmallHeaders(benchmark::State& state) { trickle(state, 300); }

}  // namespace

BENCHMARK(BM_ControlTrickleAfterLargeHeaders)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ControlTrickleAfterSmallHeaders)->MinTime(2.0)->UseRealTime();

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
