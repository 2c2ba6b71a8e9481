// The receiver's video stream alone, on a manual queue: ffmpeg-made streams
// arrive as the phone's mirror packets, through the frame adapters and the
// real decoders, and what the stream tells the receiver is recorded.
#include <gtest/gtest.h>

#include "AirPlay/AirPlayReceiverVideoStream.h"
#include "AirPlay/FakeStreamKeySource.h"
#include "Platform/Queues/ManualQueue.h"
#include "support/TestSupport.h"
#include "support/VideoStreams.h"

using namespace velmora;
using namespace velmora::test;
using Video = AirPlayReceiverVideoStream;

namespace {

// What the stream told its session.
struct Told final : Video::Session {
  std::vector<Video::Configured> configured;
  std::vector<std::string> decoderStatuses;
  std::vector<std::string> decryptionFailures;
  std::vector<std::pair<std::string, std::string>> errors;  // message, trigger

  AirPlayReceiverDisplayConfiguration offeredDisplay() const override { return {}; }
  void mirrorListening(std::uint16_t) override {}
  void mirrorClientChanged(const std::string&) override {}
  void videoConfigured(const Video::Configured& c) override { configured.push_back(c); }
  void videoDecoderStatusChanged(const std::string& s) override { decoderStatuses.push_back(s); }
  void videoDecryptionFailed(const std::string& s) override { decryptionFailures.push_back(s); }
  void videoDumpChanged(const std::string&, std::int64_t) override {}
  void reportError(const std::string& m, const std::string& t) override { errors.emplace_back(m, t); }
};

// The main thread's side: what the stream handed over.
struct HandedOver final : Video::FrameSink {
  std::vector<Video::PendingFrame> frames;
  std::vector<Video::PendingPackets> packets;
  void mirrorPacketsArrived(const Video::PendingPackets& p) override { packets.push_back(p); }
  void mirrorFrameDecoded(Video::PendingFrame frame) override { frames.push_back(std::move(frame)); }
  // The one frame handed over since the last call.
  std::optional<Video::PendingFrame> takeFrame() {
    if (frames.empty()) return std::nullopt;
    EXPECT_EQ(frames.size(), 1u);
    Video::PendingFrame newest = std::move(frames.back());
    frames.clear();
    return newest;
  }
};

class VideoStreamFixture {
 public:
  explicit VideoStreamFixture(const std::string& codec)
      : hevc_(codec == "hevc"),
        stream_(makeVideoStream(dir_.path(), {.codec = codec, .width = 96, .height = 64, .frames = 6}, codec)) {
    video_ = Video::create({.queue = queue_,
                            .mainQueue = main_,
                            .frames = sink_,
                            .session = told,
                            .keys = keys_,
                            .time = TimeSource::system(),
                            .dumpWriter = nullptr});
  }
  ~VideoStreamFixture() {
    video_.reset();
    queue_.runPending();
    main_.runPending();
  }

  // The configuration packet of the stream's codec; `payload` in place of the stream's own.
  void configuration(std::optional<Bytes> payload = std::nullopt) {
    AirPlayMirrorPacket packet;
    packet.payloadType = 1;
    packet.rawPayloadType = 1;
    packet.payloadOption = hevc_ ? 0x011E : 0x0116;
    packet.sourceDimensions = AirPlayMirrorPacket::Size{96, 64};
    Bytes bytes = payload ? *payload : Bytes(hevc_ ? stream_.sampleEntry : stream_.configurationRecord);
    video_->handlePacket(packet, bytes);
  }
  void frame(std::size_t index) {
    const auto& sample = stream_.samples.at(index);
    AirPlayMirrorPacket packet;
    packet.payloadType = 0;
    packet.rawPayloadType = sample.keyframe ? 0x1000 : 0;
    packet.presentationTimestampMilliseconds = static_cast<std::uint64_t>(sample.ptsMilliseconds);
    Bytes bytes(sample.data);
    video_->handlePacket(packet, bytes);
  }
  // The session queue's work, then the main thread's.
  void settle() {
    queue_.runPending();
    main_.runPending();
  }

  Video& video() { return *video_; }
  HandedOver& handedOver() { return *sink_; }
  std::weak_ptr<Video> weakVideo() const { return video_; }
  std::weak_ptr<HandedOver> weakSink() const { return sink_; }
  void dropVideoAndSink() {
    video_.reset();
    sink_.reset();
  }
  ManualQueue& session() { return queue_; }
  ManualQueue& main() { return main_; }
  FakeStreamKeySource::State& keyState() { return *keyState_; }
  Told told;

 private:
  TempDir dir_;
  bool hevc_;
  VideoStream stream_;
  ManualQueue queue_;
  ManualQueue main_;
  std::shared_ptr<HandedOver> sink_ = std::make_shared<HandedOver>();
  std::shared_ptr<FakeStreamKeySource::State> keyState_ = std::make_shared<FakeStreamKeySource::State>();
  FakeStreamKeySource keys_{keyState_};
  std::shared_ptr<Video> video_;
};

const Bytes kNotAConfiguration{0x00, 0x01, 0x02, 0x03, 0x04, 0x05};

}  // namespace

TEST(AirPlayReceiverVideoStream, OfARunOfConfigurationsOnlyTheLastIsAppliedAndAnEqualOneKeepsTheDecoder) {
  for (std::string codec : {"h264", "hevc"}) {
    SCOPED_TRACE(codec);
    VideoStreamFixture f(codec);
    // Unparsable, but replaced before any frame needed it.
    f.configuration(kNotAConfiguration);
    f.configuration();
    f.frame(0);
    f.settle();
    EXPECT_TRUE(f.told.errors.empty()) << f.told.errors.front().first;
    ASSERT_EQ(f.told.configured.size(), 1u);
    EXPECT_EQ(f.told.configured[0].codec, codec);
    EXPECT_TRUE(f.told.configured[0].accepted);
    EXPECT_EQ(f.told.configured[0].sourceSize, QSizeF(96, 64));
    auto shown = f.handedOver().takeFrame();
    ASSERT_TRUE(shown);
    EXPECT_EQ(toString(shown->codec), codec);
    ASSERT_TRUE(shown->frame.image);
    EXPECT_EQ(shown->frame.image->size(), QSize(96, 64));

    // The same configuration again: the decoder stays and the stream goes on.
    f.configuration();
    f.frame(1);
    f.settle();
    EXPECT_EQ(f.told.configured.size(), 1u);
    EXPECT_TRUE(f.handedOver().takeFrame());

    // A new connection starts afresh with a keystream of its own: its configuration is applied.
    f.video().handle(AirPlayListenerEvent::clientState("ready"));
    EXPECT_EQ(f.keyState().mirrorConnections, 1);
    f.configuration();
    f.frame(3);  // the next keyframe
    f.settle();
    EXPECT_EQ(f.told.configured.size(), 2u);
    EXPECT_TRUE(f.handedOver().takeFrame());
  }
}

TEST(AirPlayReceiverVideoStream, OneFrameWaitsForTheMainThreadAndOneWakeCountsEveryPacket) {
  VideoStreamFixture f("h264");
  f.configuration();
  for (std::size_t i = 0; i < 3; ++i) f.frame(i);
  f.session().runPending();  // all three decoded before the main thread took any
  EXPECT_EQ(f.main().pendingCount(), 2u);  // one wake for the packets, one for the frames
  f.main().runPending();
  ASSERT_EQ(f.handedOver().frames.size(), 1u);
  const auto& newest = f.handedOver().frames[0];
  EXPECT_EQ(newest.frame.header.sequenceNumber, 3u);
  EXPECT_EQ(newest.replaced, 2);
  ASSERT_EQ(f.handedOver().packets.size(), 1u);
  EXPECT_EQ(f.handedOver().packets[0].count, 4);
  EXPECT_EQ(f.video().packetCount(), 4);

  // Taken: the next frame and packet wake the main thread again.
  f.frame(3);
  f.settle();
  EXPECT_EQ(f.handedOver().frames.size(), 2u);
  EXPECT_EQ(f.handedOver().packets.size(), 2u);
  EXPECT_EQ(f.handedOver().frames[1].replaced, 0);
}

TEST(AirPlayReceiverVideoStream, AWakeLeftForTheMainThreadHoldsNeitherTheStreamNorItsSink) {
  VideoStreamFixture f("h264");
  f.configuration();
  f.frame(0);
  f.session().runPending();
  std::weak_ptr<Video> stream = f.weakVideo();
  std::weak_ptr<HandedOver> sink = f.weakSink();
  f.dropVideoAndSink();  // both go while their wakes wait on the main thread
  EXPECT_TRUE(stream.expired());
  EXPECT_TRUE(sink.expired());
  EXPECT_EQ(f.main().runPending(), 2u);  // and find no one
}

TEST(AirPlayReceiverVideoStream, WhatCannotBeShownIsToldAndNothingIsDecoded) {
  struct Case {
    const char* name;
    std::function<void(VideoStreamFixture&)> send;
    std::vector<std::string> statuses;
    std::vector<std::string> decryptionFailures;
    std::string error;  // the start of the one error's message, or none
  };
  const std::vector<Case> cases = {
      {"a frame before any configuration", [](auto& f) { f.frame(0); }, {"waiting for AirPlay video config"}, {}, ""},
      {"an empty configuration",
       [](auto& f) { f.configuration(Bytes{}); },
       {},
       {},
       "AirPlay h264 config payload was empty"},
      {"a configuration that does not parse",
       [](auto& f) {
         f.configuration(kNotAConfiguration);
         f.frame(0);
       },
       {"waiting for H.264 config"},
       {},
       "AirPlay video config parse failed: "},
      {"a payload that does not decrypt",
       [](auto& f) {
         f.keyState().decryptReason = "no key";
         f.configuration();
         f.frame(0);
       },
       {},
       {"no key"},
       ""},
      {"a frame after the pipeline was reset",
       [](auto& f) {
         f.configuration();
         f.frame(0);
         f.settle();
         ASSERT_TRUE(f.handedOver().takeFrame());
         f.video().resetPipeline("test");
         f.frame(1);
       },
       {"waiting for AirPlay video config"},
       {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VideoStreamFixture f("h264");
    c.send(f);
    f.settle();
    EXPECT_EQ(f.told.decoderStatuses, c.statuses);
    EXPECT_EQ(f.told.decryptionFailures, c.decryptionFailures);
    if (c.error.empty()) {
      EXPECT_TRUE(f.told.errors.empty());
    } else {
      ASSERT_EQ(f.told.errors.size(), 1u);
      EXPECT_EQ(f.told.errors[0].first.rfind(c.error, 0), 0u) << f.told.errors[0].first;
      EXPECT_EQ(f.told.errors[0].second, "video config");
    }
    EXPECT_FALSE(f.handedOver().takeFrame());
  }
}
