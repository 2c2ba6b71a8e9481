#include <gtest/gtest.h>

#include <QNetworkDatagram>
#include <QUdpSocket>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>

#include "AirPlay/AirPlayAudioPlaybackPipeline.h"
#include "AirPlay/AirPlayAudioSinkServer.h"
#include "AirPlay/AudioTestSupport.h"
#include "Platform/Queues/ManualQueue.h"
#include "Platform/Queues/SerialQueue.h"
#include "support/FakeAudioOutput.h"
#include "support/LogCapture.h"
#include "support/PulseAudioService.h"
#include "support/SoxStat.h"
#include "support/TestServices.h"
#include "support/TestSupport.h"

using namespace velmora;
using namespace velmora::test;
using Sink = AirPlayAudioSinkServer;

namespace {

AirPlayAudioPlaybackConfiguration streamConfiguration() {
  AirPlayAudioPlaybackConfiguration c;
  c.key = audio::testKey();
  c.iv = audio::testIV();
  return c;
}

// A sink on a manual queue of the test thread, with a fake audio output.
struct Harness {
  ManualQueue queue;
  std::shared_ptr<FakeAudioOutput::State> output = std::make_shared<FakeAudioOutput::State>();
  std::vector<Sink::Event> events;
  std::shared_ptr<Sink> sink;

  explicit Harness(std::optional<AirPlayAudioPlaybackConfiguration> configuration = std::nullopt,
                   std::optional<QHostAddress> host = QHostAddress(QHostAddress::LocalHost),
                   std::shared_ptr<TimeSource> time = nullptr)
      : queue("sink-test", std::move(time)) {
    sink = std::make_shared<Sink>(
        queue, configuration, host, [this](const Sink::Event& e) { events.push_back(e); },
        FakeAudioOutput::factory(output));
  }
  ~Harness() {
    if (sink) sink->stop("test end");
    queue.runPending();
  }
  bool pump(const std::function<bool()>& done) {
    return waitUntil([&] {
      queue.runPending();
      return done();
    });
  }
  template <typename T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (const auto& e : events)
      if (auto p = std::get_if<T>(&e)) out.push_back(*p);
    return out;
  }
  Sink::Ready startAndWaitReady() {
    sink->start();
    EXPECT_TRUE(pump([&] { return !all<Sink::Ready>().empty(); }));
    return all<Sink::Ready>().back();
  }
};

struct Sender {
  explicit Sender(const QHostAddress& from = QHostAddress(QHostAddress::LocalHost)) { socket.bind(from, 0); }
  void send(std::uint16_t port, const Bytes& datagram) {
    socket.writeDatagram(reinterpret_cast<const char*>(datagram.data()), static_cast<qint64>(datagram.size()),
                         QHostAddress(QHostAddress::LocalHost), port);
  }
  QUdpSocket socket;
};

}  // namespace

TEST(AirPlayAudioSinkServer, HostsMatchAcrossTheMappedForm) {
  const QHostAddress v4("127.0.0.1");
  EXPECT_TRUE(Sink::endpointMatches(QHostAddress("::ffff:127.0.0.1"), v4));
  EXPECT_TRUE(Sink::endpointMatches(v4, QHostAddress("::ffff:127.0.0.1")));
  EXPECT_TRUE(Sink::endpointMatches(QHostAddress("fe80::1"), QHostAddress("fe80::1")));
  EXPECT_FALSE(Sink::endpointMatches(QHostAddress("127.0.0.2"), v4));
  EXPECT_FALSE(Sink::endpointMatches(QHostAddress("::1"), v4));
  EXPECT_FALSE(Sink::endpointMatches(v4, std::nullopt));
}

TEST(AirPlayAudioSinkServer, NoOutputSinkReportsReadyAndDropsAudio) {
  LogCapture log;
  Harness h;
  h.sink->start();
  // The no-output snapshot comes before either listener is open.
  ASSERT_FALSE(h.events.empty());
  auto* first = std::get_if<Sink::Playback>(&h.events.front());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->snapshot,
            (AirPlayAudioPlaybackSnapshot{"no-output", 0, 0, 0, 0, 0, 0, "audio key material unavailable"}));
  ASSERT_TRUE(h.pump([&] { return !h.all<Sink::Ready>().empty(); }));
  auto ready = h.all<Sink::Ready>().front();
  EXPECT_NE(ready.dataPort, 0);
  EXPECT_NE(ready.controlPort, 0);
  EXPECT_NE(ready.dataPort, ready.controlPort);
  EXPECT_EQ(h.sink->dataPort(), ready.dataPort);
  // The first listener to be ready finds the other port still missing.
  EXPECT_TRUE(log.has(
      {.category = "AirPlay",
       .tag = "AirPlayAudioSink",
       .fields = {{"branch", "waiting"}, {"dataPort", std::to_string(ready.dataPort)}, {"controlPort", "nil"}}}))
      << log.dump();

  Sender sender;
  sender.send(ready.dataPort, audio::rtpPacket(1, 0, Bytes(20, 1)));
  sender.send(ready.controlPort, Bytes(11, 0x80));
  ASSERT_TRUE(h.pump([&] { return h.all<Sink::Packet>().size() == 2; }));
  // The packet log is the only place that shows the action.
  EXPECT_TRUE(log.has({.tag = "AirPlayAudioSink",
                       .fields = {{"action", "dropped-no-playback-pipeline"},
                                  {"rtpPayloadType", "96"},
                                  {"seq", "1"},
                                  {"timestamp", "0"}}}))
      << log.dump();
  EXPECT_TRUE(log.has({.tag = "AirPlayAudioSink", .fields = {{"action", "control-ignored"}, {"rtp", "too-short"}}}));
  auto states = h.all<Sink::ClientState>();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0], (Sink::ClientState{Sink::Channel::data, "ready"}));
  EXPECT_EQ(states[1], (Sink::ClientState{Sink::Channel::control, "ready"}));
  EXPECT_EQ(h.all<Sink::Ready>().size(), 1u);
}

TEST(AirPlayAudioSinkServer, InstallsPlaybackOnlyOnce) {
  Harness noOutput;
  noOutput.startAndWaitReady();
  EXPECT_TRUE(noOutput.sink->installPlaybackConfiguration(streamConfiguration(), "pending audio upgrade after test"));
  ASSERT_TRUE(noOutput.sink->playbackPipeline());
  EXPECT_TRUE(noOutput.sink->playbackPipeline()->hasInProcessDecoder());
  auto pipeline = noOutput.sink->playbackPipeline();
  EXPECT_FALSE(noOutput.sink->installPlaybackConfiguration(streamConfiguration(), "again"));
  EXPECT_EQ(noOutput.sink->playbackPipeline(), pipeline);

  // The next data datagram goes to the new pipeline.
  Sender sender;
  sender.send(*noOutput.sink->dataPort(), audio::rtpPacket(7, 0, Bytes{}));
  ASSERT_TRUE(noOutput.pump([&] { return pipeline->receivedPackets() == 1; }));

  Harness playing(streamConfiguration());
  playing.sink->start();
  EXPECT_FALSE(playing.sink->installPlaybackConfiguration(streamConfiguration(), "late"));
  EXPECT_EQ(playing.all<Sink::Playback>().back().snapshot.state, "waiting");
}

TEST(AirPlayAudioSinkServer, PacketEventsForTheFirst20AndEvery120th) {
  Harness h;
  auto ready = h.startAndWaitReady();
  Sender sender;
  for (int i = 0; i < 240; ++i) {
    sender.send(ready.controlPort, Bytes(16, static_cast<std::uint8_t>(i)));
    if (i % 40 == 39) h.pump([&] { return h.sink->packetCount(Sink::Channel::control) == i + 1; });
  }
  ASSERT_TRUE(h.pump([&] { return h.sink->packetCount(Sink::Channel::control) == 240; }));
  std::vector<long> counts;
  for (const auto& p : h.all<Sink::Packet>()) {
    EXPECT_EQ(p.channel, Sink::Channel::control);
    EXPECT_EQ(p.bytes, 16);
    counts.push_back(p.count);
  }
  std::vector<long> expected;
  for (long i = 1; i <= 20; ++i) expected.push_back(i);
  expected.push_back(120);
  expected.push_back(240);
  EXPECT_EQ(counts, expected);
}

TEST(AirPlayAudioSinkServer, EmptyDatagramsDoNotEndTheFlow) {
  Harness h;
  auto ready = h.startAndWaitReady();
  Sender sender;
  sender.send(ready.dataPort, Bytes{});
  sender.send(ready.dataPort, audio::rtpPacket(1, 0, Bytes{}));
  sender.send(ready.dataPort, Bytes{});
  sender.send(ready.dataPort, audio::rtpPacket(2, 0, Bytes{}));
  ASSERT_TRUE(h.pump([&] { return h.sink->packetCount(Sink::Channel::data) == 2; }));
  EXPECT_EQ(h.all<Sink::Packet>().size(), 2u);
  for (const auto& s : h.all<Sink::ClientState>()) EXPECT_EQ(s.state, "ready");
}

TEST(AirPlayAudioSinkServer, TakesDatagramsOnlyFromTheControlClientsHost) {
  Harness h(streamConfiguration(), QHostAddress("127.0.0.1"));
  auto ready = h.startAndWaitReady();
  Sender stranger(QHostAddress("127.0.0.2"));
  for (int i = 0; i < 3; ++i)
    stranger.send(ready.dataPort, audio::rtpPacket(static_cast<std::uint16_t>(i), 0, Bytes{}));
  ASSERT_TRUE(h.pump([&] { return !h.all<Sink::ClientState>().empty(); }));
  Sender client;
  client.send(ready.dataPort, audio::rtpPacket(9, 0, Bytes{}));
  ASSERT_TRUE(h.pump([&] { return h.sink->packetCount(Sink::Channel::data) == 1; }));
  auto states = h.all<Sink::ClientState>();
  ASSERT_EQ(states.size(), 2u);  // one rejection for the stranger's flow, then the client's flow
  EXPECT_EQ(states[0], (Sink::ClientState{Sink::Channel::data, "rejected: unexpected audio peer"}));
  EXPECT_EQ(states[1].state, "ready");
  EXPECT_EQ(h.sink->playbackPipeline()->receivedPackets(), 1);

  // Without a known host nothing is taken.
  Harness unknown(std::nullopt, std::nullopt);
  auto unknownReady = unknown.startAndWaitReady();
  client.send(unknownReady.dataPort, audio::rtpPacket(1, 0, Bytes{}));
  ASSERT_TRUE(unknown.pump([&] { return !unknown.all<Sink::ClientState>().empty(); }));
  EXPECT_EQ(unknown.sink->packetCount(Sink::Channel::data), 0);
}

// The stream's source is bound only by packets whose bytes went through the
// cipher: a stranger's short packet in the clear, sent first from another
// port of the phone's host, binds nothing; three of the phone's packets in a
// row do, and a replay from another port is then not played. Once the
// phone's port has been silent a while, its new port takes the stream.
TEST(AirPlayAudioSinkServer, OnlyEncryptedPacketsInARowBindTheStreamAndTheBindingMovesWhenItsSourceFallsSilent) {
  auto clock = std::make_shared<ManualTimeSource>();
  Harness h(streamConfiguration(), QHostAddress(QHostAddress::LocalHost), clock);
  auto ready = h.startAndWaitReady();
  auto units = audio::fixtureAccessUnits();
  auto packet = [&](std::uint16_t seq, std::size_t unit) {
    return audio::rtpPacket(seq, seq * 480u, audio::encryptPayload(units[unit % units.size()]));
  };
  auto decodedAfter = [&](Sender& sender, const Bytes& datagram) {
    const long before = h.sink->playbackPipeline()->acceptedPackets();
    const long received = h.sink->packetCount(Sink::Channel::data);
    h.events.clear();
    sender.send(ready.dataPort, datagram);
    EXPECT_TRUE(h.pump([&] {
      auto states = h.all<Sink::ClientState>();
      return h.sink->packetCount(Sink::Channel::data) > received ||
             (!states.empty() && states.back().state == "rejected: not the audio stream's source");
    }));
    return h.sink->playbackPipeline()->acceptedPackets() > before;
  };
  Sender phone, stranger;
  for (std::uint16_t seq = 1; seq <= 3; ++seq)
    decodedAfter(stranger, audio::rtpPacket(seq, 0, Bytes{0x80, 0x01, 0xf6}));
  for (std::uint16_t seq = 10; seq < 13; ++seq) EXPECT_TRUE(decodedAfter(phone, packet(seq, seq)));
  EXPECT_FALSE(decodedAfter(stranger, packet(13, 13)));
  EXPECT_FALSE(decodedAfter(stranger, audio::rtpPacket(14, 0, Bytes{0x80, 0x01, 0xf6})));
  EXPECT_TRUE(decodedAfter(phone, packet(13, 14)));

  clock->advance(Sink::boundSourceSilence);
  Sender phoneAgain;
  for (std::uint16_t seq = 14; seq < 17; ++seq) EXPECT_TRUE(decodedAfter(phoneAgain, packet(seq, seq)));
  EXPECT_FALSE(decodedAfter(phone, packet(17, 17)));
}

TEST(AirPlayAudioSinkServer, StopClosesEverythingAndStartReopens) {
  Harness h(streamConfiguration());
  auto ready = h.startAndWaitReady();
  Sender sender;
  sender.send(ready.dataPort, audio::rtpPacket(1, 0, Bytes{}));
  ASSERT_TRUE(h.pump([&] { return h.sink->packetCount(Sink::Channel::data) == 1; }));
  h.events.clear();
  h.sink->stop("replacing audio sink for setup");
  EXPECT_FALSE(h.sink->dataPort());
  EXPECT_FALSE(h.sink->controlPort());
  EXPECT_EQ(h.sink->packetCount(Sink::Channel::data), 0);
  EXPECT_FALSE(h.sink->playbackPipeline());
  ASSERT_FALSE(h.events.empty());
  EXPECT_TRUE(std::holds_alternative<Sink::Stopped>(h.events.back()));
  EXPECT_EQ(h.all<Sink::Playback>().back().snapshot.state, "stopped");
  EXPECT_EQ(h.all<Sink::ClientState>().back().state, "cancelled");
  // The old port no longer takes anything.
  QUdpSocket probe;
  EXPECT_TRUE(probe.bind(QHostAddress::Any, ready.dataPort));
  probe.close();

  h.events.clear();
  auto again = h.startAndWaitReady();
  EXPECT_NE(again.dataPort, 0);
  ASSERT_TRUE(h.sink->playbackPipeline());  // the kept configuration makes a new pipeline
}

namespace {

// A sink with the real audio output, living and dying on its own serial
// queue whatever the test's outcome, like the AirPlay session's.
struct SinkOnQueue {
  SerialQueue queue{"com.tamsel.Velmora.AirPlay.audio-test"};
  std::mutex mutex;
  std::optional<Sink::Ready> ready;
  std::vector<AirPlayAudioPlaybackSnapshot> snapshots;
  std::shared_ptr<Sink> sink;

  SinkOnQueue() {
    queue.sync([&] {
      sink =
          std::make_shared<Sink>(queue, streamConfiguration(), QHostAddress("127.0.0.1"), [this](const Sink::Event& e) {
            std::lock_guard lock(mutex);
            if (auto r = std::get_if<Sink::Ready>(&e)) ready = *r;
            if (auto p = std::get_if<Sink::Playback>(&e)) snapshots.push_back(p->snapshot);
          });
      sink->start();
    });
  }
  ~SinkOnQueue() {
    queue.sync([&] {
      if (sink) sink->stop("teardown");
      sink.reset();
    });
  }
  bool waitReady() {
    return waitUntil([&] {
      std::lock_guard lock(mutex);
      return ready.has_value();
    });
  }
  AirPlayAudioPlaybackSnapshot last() {
    std::lock_guard lock(mutex);
    return snapshots.empty() ? AirPlayAudioPlaybackSnapshot{} : snapshots.back();
  }
  // The python3 sender of the encrypted FDK stream, to this sink's ports.
  std::vector<std::string> sender(int count, bool loop = false, int burst = 1) {
    std::vector<std::string> command{python(),         sourcePath("tests/peers/airplay_audio_sender.py"),
                                     "--data-port",    std::to_string(ready->dataPort),
                                     "--control-port", std::to_string(ready->controlPort),
                                     "--key",          hexOf(audio::testKey()),
                                     "--iv",           hexOf(audio::testIV()),
                                     "--units",        audio::fixturePath("eld44100_480.raw"),
                                     "--count",        std::to_string(count)};
    if (loop) command.push_back("--loop");
    if (burst > 1) command.insert(command.end(), {"--burst", std::to_string(burst)});
    return command;
  }
};

// The fixture's tones (1 kHz left, 440 Hz right) in a monitor recording, for over `seconds`.
void expectFixtureTones(const std::filesystem::path& recording, double seconds) {
  for (auto [channel, frequency] : {std::pair{1, 1000.0}, std::pair{2, 440.0}}) {
    auto stat = runCommand({"sox", "-t", "raw", "-r", "44100", "-e", "floating-point", "-b", "32", "-c", "2",
                            recording.string(), "-n", "remix", std::to_string(channel),
                            // without the silence around and inside the stream (a queue that ran dry)
                            "silence", "1", "0.005", "1%", "-1", "0.005", "1%", "trim", "0.1", "stat", "-freq"});
    ASSERT_EQ(stat.exitCode, 0) << stat.err;
    const auto summaryAt = stat.err.rfind("Samples read");
    ASSERT_NE(summaryAt, std::string::npos) << stat.err;
    const auto summary = stat.err.substr(summaryAt);
    // One bin is 44100 / 4096 = 10.8 Hz wide.
    EXPECT_NEAR(spectralPeak(stat.err), frequency, 11.0) << summary;
    EXPECT_NEAR(soxStat(summary, "RMS\\s+amplitude"), audio::kFixtureAmplitude / std::sqrt(2.0), 0.02) << summary;
    EXPECT_GT(soxStat(summary, "Length \\(seconds\\)"), seconds) << summary;
  }
}

}  // namespace

// A python3 sender on loopback sends the encrypted FDK stream; it comes out
// of PulseAudio's null sink with both tones.
TEST(AirPlayAudioSinkServer, EncryptedRtpAudioComesOutOfTheAudioServer) {
  if (!programAvailable("pulseaudio") || !programAvailable("sox"))
    VELMORA_SKIP_UNLESS_CI() << "pulseaudio or sox missing";
  PulseAudioService pulse;
  ASSERT_TRUE(pulse.ready()) << pulse.failure();
  TempDir dir;
  const auto recording = dir / "monitor.raw";
  PulseAudioService::Recorder recorder(pulse, recording, 44100, 2);

  SinkOnQueue s;
  ASSERT_TRUE(s.waitReady());
  auto sent = runCommand(s.sender(200));
  ASSERT_EQ(sent.exitCode, 0) << sent.err;
  EXPECT_EQ(sent.out, "sent 200\n");
  // Every datagram handled (the no-data packet and the repeat too) and all audio played out.
  ASSERT_TRUE(waitUntil([&] { return s.last().receivedPackets == 202 && s.last().bufferedMilliseconds < 0.5; },
                        std::chrono::seconds(10)))
      << s.last().receivedPackets << " " << s.last().bufferedMilliseconds;
  EXPECT_EQ(s.last().state, "live");
  // On a busy machine late notices or bursts may push the queue past its cap
  // now and then; those packets are dropped, the rest plays back to back.
  EXPECT_GE(s.last().decodedPackets, 140);
  EXPECT_EQ(s.last().decodedPackets + s.last().droppedPackets, 200);
  s.queue.sync([&] { EXPECT_EQ(s.sink->packetCount(Sink::Channel::control), 3); });
  recorder.stop();
  expectFixtureTones(recording, 1.2);
}

// The sound server killed while the phone keeps sending, and kept away for
// several seconds of its audio (the output's reopenings back off to their cap
// meanwhile): the stream stays, and once the server is back the phone's
// sound is live and on the server's sink again.
TEST(AirPlayAudioSinkServer, SoundComesBackAfterALongAbsenceOfTheAudioServer) {
  if (!programAvailable("pulseaudio") || !programAvailable("sox"))
    VELMORA_SKIP_UNLESS_CI() << "pulseaudio or sox missing";
  PulseAudioService pulse;
  ASSERT_TRUE(pulse.ready()) << pulse.failure();
  SinkOnQueue s;
  ASSERT_TRUE(s.waitReady());
  ServiceProcess sender(s.sender(100000, true), {});
  ASSERT_TRUE(waitUntil([&] { return s.last().state == "live"; }));

  pulse.killDaemon();
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitUntil([&] { return s.last().lastDropReason == "audio output unavailable"; })) << s.last().state;
  const long droppedAtLoss = s.last().droppedPackets;
  // 800 packets are 8.7 s of the phone's audio: past the output's first reopenings (0.25 s doubling to 4 s).
  ASSERT_TRUE(waitUntil([&] { return s.last().droppedPackets >= droppedAtLoss + 800; }, std::chrono::seconds(60)));
  EXPECT_EQ(s.last().state, "no-output");

  ASSERT_TRUE(pulse.restartDaemon()) << pulse.failure();
  const auto restarted = std::chrono::steady_clock::now();
  TempDir dir;
  const auto recording = dir / "monitor.raw";
  PulseAudioService::Recorder recorder(pulse, recording, 44100, 2);
  ASSERT_TRUE(waitUntil([&] { return s.last().state == "live"; }, std::chrono::seconds(30))) << s.last().state;
  const auto live = std::chrono::steady_clock::now();
  const long decodedWhenLive = s.last().decodedPackets;
  // Three seconds of the phone's audio played on; a busy machine may drop some.
  ASSERT_TRUE(waitUntil([&] { return s.last().decodedPackets >= decodedWhenLive + 300; }, std::chrono::seconds(30)));
  recorder.stop();
  sender.stop();
  expectFixtureTones(recording, 0.5);
  using Seconds = std::chrono::duration<double>;
  std::printf("[ outage ] AirPlay audio: server away %.2f s, live again %.2f s after its return\n",
              Seconds(restarted - killed).count(), Seconds(live - restarted).count());
}

// A network that holds a quarter second of the phone's packets back and
// then lets them go at once fills the queue to its cap; played back to back,
// it would stay there, where packets a little early tip it over. Once the
// surplus is let go, the rest of the stream, coming three packets at a time,
// keeps its sound: in fifteen seconds at most what one stall of a busy
// machine costs.
TEST(AirPlayAudioSinkServer, AHeldBackBurstLeavesNoLastingSurplus) {
  if (!programAvailable("pulseaudio")) VELMORA_SKIP_UNLESS_CI() << "pulseaudio missing";
  PulseAudioService pulse;
  ASSERT_TRUE(pulse.ready()) << pulse.failure();
  SinkOnQueue s;
  ASSERT_TRUE(s.waitReady());
  auto command = s.sender(100000, true, 3);
  command.insert(command.end(), {"--hiccup", "300:24"});
  ServiceProcess sender(command, {});
  // The held-back packets, and five seconds of the phone's audio after them.
  ASSERT_TRUE(waitUntil([&] { return s.last().receivedPackets >= 800; }, std::chrono::seconds(60)));
  ASSERT_EQ(s.last().state, "live");
  const auto settled = s.last();
  ASSERT_TRUE(
      waitUntil([&] { return s.last().receivedPackets >= settled.receivedPackets + 1378; }, std::chrono::seconds(120)));
  const auto later = s.last();
  EXPECT_LE(later.droppedPackets - settled.droppedPackets, 12)
      << settled.droppedPackets << " dropped before, " << later.droppedPackets << " in all";
}
