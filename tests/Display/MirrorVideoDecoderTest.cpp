/*
 * Drives the mirror video decoder with small generated streams and checks what it accepts, what it
 * drops and what it publishes. Packets go in through `decode`, which answers at once with a
 * submission or a drop reason, while pictures arrive later through a completion on a manual queue.
 * Nothing queued is delivered until a test calls `runPending`, so a test can change or reset the
 * session while a result is still waiting. The session generation shows whether a step rebuilt the
 * session or kept it. The last tests call the static geometry and sample data helpers directly,
 * without a stream.
 */
#include <gtest/gtest.h>

#include <cmath>

extern "C" {
#include <libavutil/frame.h>
}

#include "Display/MirrorVideoDecoder.h"
#include "Platform/Queues/ManualQueue.h"
#include "Platform/Video/VideoImageBuffer.h"
#include "support/TestSupport.h"
#include "support/VideoStreams.h"

using namespace velmora;
using namespace velmora::test;
using Decoder = MirrorVideoDecoder;
using Policy = Decoder::KeyframeRecoveryPolicy;
using ImagePolicy = Decoder::DisplayImagePolicy;

namespace {

// Holds a decoder with a hand-driven queue and clock, and collects completions in `results` in the
// order they run. A dropped packet adds no entry there, so indexes into `results` count submitted
// packets only.
struct Fixture {
  std::shared_ptr<ManualTimeSource> clock = std::make_shared<ManualTimeSource>();
  ManualQueue queue{"decoder", clock};
  std::shared_ptr<Decoder> decoder;
  std::vector<Decoder::DecodeResult> results;

  explicit Fixture(Policy policy = Policy::allowDeltaFramesAfterDecodedFrame,
                   ImagePolicy images = ImagePolicy::everyFrame,
                   MirrorVideoDecoderCodec codec = MirrorVideoDecoderCodec::h264) {
    decoder = Decoder::create(queue, codec, policy, images);
  }
  // Resetting first and then draining the queue lets completions that are still held back run
  // while `results` exists. They capture `this`, and the members are destroyed only after this
  // body ends.
  ~Fixture() {
    decoder->reset("test end");
    queue.runPending();
  }
  Decoder::DecodeSubmission decode(const MirrorH264AccessUnitPacket& packet) {
    return decoder->decode(packet, 0, [this](Decoder::DecodeResult r) { results.push_back(std::move(r)); });
  }
};

// Takes the SPS and the PPS out of an AVC configuration record that holds one of each. The
// two-byte big-endian SPS length sits at offset 6 and the SPS at 8. With a 20-byte SPS, byte 28 is
// the PPS count, which is skipped, `at` is 29, and the PPS starts at 31. No bounds are checked, so
// the record must be complete.
std::vector<Bytes> setsOf(const VideoStream& s) {
  const Bytes& r = s.configurationRecord;
  std::size_t n = r[6] << 8 | r[7];
  Bytes sps(r.begin() + 8, r.begin() + 8 + n);
  std::size_t at = 8 + n + 1, m = r[at] << 8 | r[at + 1];
  return {sps, Bytes(r.begin() + at + 2, r.begin() + at + 2 + m)};
}

// The parameter sets and size come from the stream and the rest is fixed, so two configurations of
// one stream differ only in `sequence`. The fields are filled by position and must follow the
// order of the payload's declaration.
MirrorH264ConfigPayload configOf(const VideoStream& s, std::int64_t sequence = 0) {
  auto sets = setsOf(s);
  return {
      "videoCodecConfig",    sequence, "h264", "high", s.width, s.height, 1000, 10000000, 60, 60, base64Encode(sets[0]),
      base64Encode(sets[1]), 0};
}

// Sequence numbers start at 1, so sample `i` travels as number `i + 1` and tests find it again by
// subtracting 1. `prefix` must already be length-prefixed, because it is placed directly ahead of
// the sample's units, and the byte count covers both.
MirrorH264AccessUnitPacket packetOf(const VideoStream& s, std::size_t i, Bytes prefix = {}) {
  MirrorH264AccessUnitPacket p;
  p.header.sequenceNumber = i + 1;
  p.header.presentationTimestampMilliseconds = static_cast<std::uint64_t>(s.samples[i].ptsMilliseconds);
  p.header.width = static_cast<std::uint16_t>(s.width);
  p.header.height = static_cast<std::uint16_t>(s.height);
  if (s.samples[i].keyframe) p.header.flags.insert(MirrorH264AccessUnitFlags::keyframe);
  p.nalUnits = prefix;
  p.nalUnits.insert(p.nalUnits.end(), s.samples[i].data.begin(), s.samples[i].data.end());
  p.header.nalByteCount = static_cast<std::uint32_t>(p.nalUnits.size());
  return p;
}

// An image buffer of a given size and cropping, for the display geometry.
std::shared_ptr<VideoImageBuffer> bufferOf(int width, int height, int cropRight, int cropBottom) {
  AVFrame* f = av_frame_alloc();
  // Format and size must be set before `av_frame_get_buffer`, which allocates the planes from
  // them. The pixels are never filled in, so only the size and cropping of this buffer mean
  // anything.
  f->format = AV_PIX_FMT_YUV420P;
  f->width = width;
  f->height = height;
  av_frame_get_buffer(f, 0);
  f->crop_right = static_cast<std::size_t>(cropRight);
  f->crop_bottom = static_cast<std::size_t>(cropBottom);
  auto b = std::make_shared<VideoImageBuffer>(f);
  av_frame_free(&f);
  return b;
}

}  // namespace

TEST(MirrorVideoDecoder, ConfigurationsThatAreRejected) {
  TempDir dir;
  auto stream = makeVideoStream(dir.path(), {.frames = 1});
  Fixture f;
  // A good configuration goes in first, so that the checks after the loop can show that the
  // rejected ones left this session and its generation alone.
  ASSERT_TRUE(f.decoder->apply(configOf(stream)));
  std::uint64_t generation = f.decoder->sessionGeneration();
  struct Case {
    std::string name;
    std::function<void(MirrorH264ConfigPayload&)> change;
  };
  // Each change spoils one field of a good configuration. The codec name is compared with its
  // case, the line break sits on a boundary between groups of four characters and is still
  // refused, and `!!!!` has a valid length but no valid characters.
  for (const Case& c : std::vector<Case>{{"codec", [](auto& p) { p.codec = "H264"; }},
                                         {"width", [](auto& p) { p.width = 0; }},
                                         {"empty pps", [](auto& p) { p.ppsBase64 = ""; }},
                                         {"line break", [](auto& p) { p.spsBase64.insert(4, "\n"); }},
                                         {"not base64", [](auto& p) { p.spsBase64 = "!!!!"; }}}) {
    auto config = configOf(stream);
    c.change(config);
    EXPECT_FALSE(f.decoder->apply(config)) << c.name;
    EXPECT_EQ(f.decoder->statusDescription(), "invalid H.264 config") << c.name;
  }
  // A configuration for the other codec is refused with a status of its own, whatever its
  // contents.
  EXPECT_FALSE(f.decoder->apply(AirPlayHEVCConfigPayload{0, 96, 64, 60, {1}, {2}, {3}, 4}));
  EXPECT_EQ(f.decoder->statusDescription(), "rejected HEVC config on H.264 decoder");
  EXPECT_TRUE(f.decoder->hasSession());
  EXPECT_EQ(f.decoder->sessionGeneration(), generation);

  Fixture hevc(Policy::allowDeltaFramesAfterDecodedFrame, ImagePolicy::everyFrame, MirrorVideoDecoderCodec::hevc);
  EXPECT_EQ(hevc.decoder->statusDescription(), "waiting for HEVC config");
  EXPECT_FALSE(hevc.decoder->apply(configOf(stream)));
  EXPECT_EQ(hevc.decoder->statusDescription(), "rejected H.264 config on HEVC decoder");
  // Parameter sets that no decoder could use fail the description.
  EXPECT_FALSE(hevc.decoder->apply(AirPlayHEVCConfigPayload{0, 96, 64, 60, {0x40, 1, 0}, {0x42, 1, 0}, {0x44, 1}, 4}));
  EXPECT_EQ(hevc.decoder->statusDescription(), "format description failed -12712");
}

TEST(MirrorVideoDecoder, DecodesAStreamThatCarriesItsOwnParameterSets) {
  TempDir dir;
  // The size is deliberately not a multiple of 16. H.264 codes whole 16-pixel blocks, so 98x58 is
  // stored as 112x64 and the extra 14 columns and 6 rows must be cropped away again.
  auto stream = makeVideoStream(dir.path(), {.width = 98, .height = 58, .frames = 5, .keyframeInterval = 5});
  auto reference = referenceFramesBGRA(stream.mp4Path, 98, 58);
  auto sets = setsOf(stream);
  Fixture f;
  // Sample 1 is a delta frame without parameter sets, so nothing in it can start a session.
  ASSERT_EQ(f.decode(packetOf(stream, 1)), Decoder::DecodeSubmission::dropped("waiting for H.264 config"));
  // No configuration: the sets inside the first access unit start decoding.
  ASSERT_TRUE(f.decode(packetOf(stream, 0, lengthPrefixedUnits({sets[0], sets[1]}))).isSubmitted());
  EXPECT_EQ(f.decoder->statusDescription(), "decoding H.264");
  std::uint64_t generation = f.decoder->sessionGeneration();
  for (std::size_t i = 1; i < stream.samples.size(); ++i) {
    // Repeated identical sets cost nothing.
    ASSERT_TRUE(f.decode(packetOf(stream, i, lengthPrefixedUnits({sets[0], sets[1]}))).isSubmitted()) << i;
  }
  EXPECT_EQ(f.decoder->sessionGeneration(), generation);
  EXPECT_TRUE(f.results.empty());  // results come later, on the queue
  f.queue.runPending();
  ASSERT_EQ(f.results.size(), stream.samples.size());
  EXPECT_EQ(f.decoder->statusDescription(), "decoded H.264 frame");
  EXPECT_TRUE(f.decoder->hasDecodedFrame());
  for (std::size_t i = 0; i < f.results.size(); ++i) {
    ASSERT_EQ(f.results[i].kind, Decoder::DecodeResult::Kind::decoded) << f.results[i].failure;
    const auto& frame = *f.results[i].frame;
    EXPECT_EQ(frame.header.sequenceNumber, i + 1);
    EXPECT_EQ(frame.displayCropSource, "clean-aperture");
    EXPECT_EQ(frame.bufferSize, QSizeF(112, 64));
    EXPECT_EQ(frame.displaySize, QSizeF(98, 58));
    ASSERT_TRUE(frame.image);
    // Only the throttled policy shows sample buffers; none pins the picture here.
    EXPECT_FALSE(frame.sampleBuffer);
    // Averages the absolute difference over blue, green and red, leaving out the fourth byte. The
    // image is read through `constScanLine`, so padding at its row ends does not matter, while the
    // reference is packed at 98 * 4 = 392 bytes a row. The limit of 1.5 levels out of 255 allows
    // for rounding in the color conversion.
    double sum = 0;
    for (int y = 0; y < 58; ++y)
      for (int x = 0; x < 98; ++x)
        for (int c = 0; c < 3; ++c)
          sum += std::abs(int(frame.image->constScanLine(y)[x * 4 + c]) - int(reference[i][(y * 98 + x) * 4 + c]));
    EXPECT_LT(sum / (98 * 58 * 3), 1.5) << i;
  }
}

// Packets handed over on the decoder's own queue, one per turn as the
// mirror connection reads them: each picture is answered in its packet's
// turn, after the decoder's bookkeeping, so a later packet never comes
// between a picture and its publication.
TEST(MirrorVideoDecoder, OnItsQueueEachPictureIsAnsweredInItsPacketsTurn) {
  TempDir dir;
  auto stream = makeVideoStream(dir.path(), {.width = 98, .height = 58, .frames = 3});
  Fixture f;
  ASSERT_TRUE(f.decoder->apply(configOf(stream)));
  std::vector<std::size_t> answeredByTurnEnd;
  std::vector<std::string> statusAtAnswer;
  // `i` is captured by value because the loop has finished before the first of these turns runs.
  for (std::size_t i = 0; i < stream.samples.size(); ++i)
    f.queue.async([&, i] {
      f.decoder->decode(packetOf(stream, i), 0, [&](Decoder::DecodeResult r) {
        statusAtAnswer.push_back(f.decoder->statusDescription());
        f.results.push_back(std::move(r));
      });
      // Counted as soon as `decode` returns, within the same turn. Completions put off to later
      // turns would leave these counts behind 1, 2, 3.
      answeredByTurnEnd.push_back(f.results.size());
    });
  f.queue.runPending();
  EXPECT_EQ(answeredByTurnEnd, (std::vector<std::size_t>{1, 2, 3}));
  EXPECT_EQ(statusAtAnswer, std::vector<std::string>(3, "decoded H.264 frame"));
  for (const auto& r : f.results) EXPECT_EQ(r.kind, Decoder::DecodeResult::Kind::decoded) << r.failure;
}

TEST(MirrorVideoDecoder, DropsAndTheKeyframeWait) {
  TempDir dir;
  // A keyframe interval of 2 makes samples 0 and 2 keyframes and sample 1 a delta frame, which the
  // waits below rely on.
  auto stream = makeVideoStream(dir.path(), {.frames = 4, .keyframeInterval = 2});
  auto sets = setsOf(stream);
  Fixture f;
  // Lengths that do not frame the unit exactly: too short for a length, a
  // zero length, one past the end, and bytes left after the last unit.
  for (Bytes framing : {Bytes{0x65, 0x88, 0x84}, Bytes{0, 0, 0, 0, 0x65}, Bytes{0, 0, 0, 5, 0x65, 0x88},
                        Bytes{0, 0, 0, 1, 0x65, 0x00}}) {
    MirrorH264AccessUnitPacket malformed;
    malformed.nalUnits = framing;
    // No configuration has been applied yet, and still the reason is the framing: it is checked
    // before the decoder asks whether it has a session.
    EXPECT_EQ(f.decode(malformed), Decoder::DecodeSubmission::dropped("malformed access unit")) << toHex(framing);
  }
  ASSERT_TRUE(f.decoder->apply(configOf(stream)));
  EXPECT_EQ(f.decoder->statusDescription(), "waiting for H.264 keyframe");
  EXPECT_EQ(f.decode(packetOf(stream, 1)), Decoder::DecodeSubmission::dropped("waiting for H.264 keyframe"));

  // Parameter sets alone, flagged as a keyframe, are dropped and do not end the wait.
  MirrorH264AccessUnitPacket onlySets;
  onlySets.header.flags.insert(MirrorH264AccessUnitFlags::keyframe);
  onlySets.nalUnits = lengthPrefixedUnits({sets[0], sets[1]});
  // Once the sets are taken out no picture data is left, so the flag passes the keyframe check but
  // the unit fails afterwards. Without the flag, further down, the same bytes stop at the keyframe
  // check and give the other reason.
  EXPECT_EQ(f.decode(onlySets), Decoder::DecodeSubmission::dropped("malformed H.264 access unit"));
  EXPECT_TRUE(f.decoder->waitingForKeyframe());
  EXPECT_EQ(f.decode(packetOf(stream, 1)), Decoder::DecodeSubmission::dropped("waiting for H.264 keyframe"));
  onlySets.header.flags = {};
  EXPECT_EQ(f.decode(onlySets), Decoder::DecodeSubmission::dropped("waiting for H.264 keyframe"));

  // The keyframe flag alone is enough to be taken as a keyframe.
  auto flagged = packetOf(stream, 0);
  ASSERT_TRUE(f.decode(flagged).isSubmitted());
  EXPECT_FALSE(f.decoder->waitingForKeyframe());
  ASSERT_TRUE(f.decode(packetOf(stream, 1)).isSubmitted());

  // A changed PPS in band rebuilds the session and waits for a keyframe again.
  std::uint64_t generation = f.decoder->sessionGeneration();
  // Flipping the lowest bit of the last byte is enough to make the PPS differ from the one in use.
  // The picture behind it is a delta frame that the old session would have accepted, but it is
  // dropped because the new session has seen no keyframe.
  Bytes otherPPS = sets[1];
  otherPPS.back() ^= 0x01;
  auto withPPS = packetOf(stream, 1, lengthPrefixedUnits({otherPPS}));
  withPPS.header.flags = {};
  EXPECT_EQ(f.decode(withPPS), Decoder::DecodeSubmission::dropped("waiting for H.264 keyframe"));
  EXPECT_EQ(f.decoder->sessionGeneration(), generation + 1);
  EXPECT_TRUE(f.decoder->waitingForKeyframe());
  f.queue.runPending();
}

TEST(MirrorVideoDecoder, KeepOrRebuildOnARepeatedConfiguration) {
  TempDir dir;
  auto stream = makeVideoStream(dir.path(), {.frames = 2});
  struct Case {
    Policy policy;
    bool decodeFirst;
    bool kept;
  };
  // The session is kept only when the policy allows deltas after a decoded frame and a frame has
  // in fact been decoded. The second and third cases each take away one of these conditions.
  for (const Case& c : std::vector<Case>{{Policy::allowDeltaFramesAfterDecodedFrame, true, true},
                                         {Policy::allowDeltaFramesAfterDecodedFrame, false, false},
                                         {Policy::requireKeyframeAfterDecodeFailure, true, false}}) {
    Fixture f(c.policy);
    ASSERT_TRUE(f.decoder->apply(configOf(stream)));
    if (c.decodeFirst) {
      ASSERT_TRUE(f.decode(packetOf(stream, 0)).isSubmitted());
      // The decoded frame counts only once its result has been handled on the queue, so it has to
      // run before the configuration is repeated.
      f.queue.runPending();
    }
    std::uint64_t generation = f.decoder->sessionGeneration();
    // The parameter sets are the same and only the sequence number is new. `apply` succeeds
    // whether the session is kept or rebuilt, so the generation has to tell the two apart.
    EXPECT_TRUE(f.decoder->apply(configOf(stream, 1)));
    EXPECT_EQ(f.decoder->sessionGeneration() == generation, c.kept);
    EXPECT_EQ(f.decoder->statusDescription(),
              c.kept ? "H.264 config refresh kept decoder session" : "waiting for H.264 keyframe");
    EXPECT_EQ(f.decoder->waitingForKeyframe(), !c.kept);
    if (c.kept) {
      EXPECT_TRUE(f.decode(packetOf(stream, 1)).isSubmitted());  // deltas go on
    }
  }
}

TEST(MirrorVideoDecoder, RecoveryAfterAFailedFrame) {
  TempDir dir;
  auto stream = makeVideoStream(dir.path(), {.frames = 3, .keyframeInterval = 3});
  for (Policy policy : {Policy::allowDeltaFramesAfterDecodedFrame, Policy::requireKeyframeAfterDecodeFailure}) {
    Fixture f(policy);
    ASSERT_TRUE(f.decoder->apply(configOf(stream)));
    ASSERT_TRUE(f.decode(packetOf(stream, 0)).isSubmitted());
    f.queue.runPending();
    // A slice the decoder cannot use: refused at once or answered as failed.
    auto broken = packetOf(stream, 1);
    // 0x41 marks an ordinary non-keyframe slice (type 1 in the low five bits), and the 0xFF bytes
    // after it are not a usable slice. The framing itself is valid, so the error comes from
    // decoding.
    broken.nalUnits = lengthPrefixedUnits({{0x41, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}});
    auto submission = f.decode(broken);
    f.queue.runPending();
    // Where the error shows depends on when the decoder notices it: in the submission's reason, or
    // in the last completion after the queue has run. Searching backwards from position 0 makes
    // `rfind` a test for the prefix.
    std::string failure = submission.isSubmitted() ? f.results.back().failure : submission.reason;
    EXPECT_EQ(failure.rfind("decoder failed ", 0), 0u) << failure;
    bool continueDeltas = policy == Policy::allowDeltaFramesAfterDecodedFrame;
    // Both policies see the same failure. One goes on with the next delta frame, while the other
    // drops it until a keyframe arrives.
    EXPECT_EQ(f.decoder->waitingForKeyframe(), !continueDeltas);
    EXPECT_EQ(f.decode(packetOf(stream, 2)).isSubmitted(), continueDeltas);
  }
}

TEST(MirrorVideoDecoder, ResultsOfAReplacedSessionChangeNothing) {
  TempDir dir;
  // Reordering holds pictures back inside the session until it goes.
  auto bStream = makeVideoStream(dir.path(), {.frames = 6, .keyframeInterval = 6, .bFrames = true}, "b");
  {
    Fixture f;
    ASSERT_TRUE(f.decoder->apply(configOf(bStream)));
    for (std::size_t i = 0; i < bStream.samples.size(); ++i) ASSERT_TRUE(f.decode(packetOf(bStream, i)).isSubmitted());
    f.queue.runPending();
    std::size_t delivered = f.results.size();
    // With B-frames a picture can only come out once those shown before it are decoded, so some
    // are still held after the queue has run dry. Without this the stale results below would not
    // be tested.
    ASSERT_LT(delivered, bStream.samples.size());
    // Late pictures keep their own access unit's header.
    for (const auto& r : f.results)
      EXPECT_EQ(r.frame->header.presentationTimestampMilliseconds,
                static_cast<std::uint64_t>(bStream.samples[r.frame->header.sequenceNumber - 1].ptsMilliseconds));
    f.decoder->reset("receiver stop");
    f.queue.runPending();
    ASSERT_EQ(f.results.size(), bStream.samples.size());  // every completion still runs, once
    // Pictures delivered before the reset keep their good results. Those that the reset pushed out
    // fail as stale, and none of them may set the decoded-frame mark or the status again.
    for (std::size_t i = delivered; i < f.results.size(); ++i) EXPECT_EQ(f.results[i].failure, "stale decoder session");
    EXPECT_FALSE(f.decoder->hasDecodedFrame());
    EXPECT_EQ(f.decoder->statusDescription(), "waiting for H.264 config");
  }
  // A result still queued when the session is rebuilt is not published.
  auto stream = makeVideoStream(dir.path(), {.frames = 1});
  Fixture f;
  ASSERT_TRUE(f.decoder->apply(configOf(stream)));
  ASSERT_TRUE(f.decode(packetOf(stream, 0)).isSubmitted());
  // The picture has been submitted but its completion has not run. Changing the PPS forces a new
  // session in between, so the result comes back to a generation that it does not belong to.
  auto changed = configOf(stream);
  auto pps = base64Decode(changed.ppsBase64);
  pps->back() ^= 1;
  changed.ppsBase64 = base64Encode(*pps);
  ASSERT_TRUE(f.decoder->apply(changed));
  f.queue.runPending();
  ASSERT_EQ(f.results.size(), 1u);
  EXPECT_EQ(f.results[0].failure, "stale decoder session");
  EXPECT_FALSE(f.decoder->hasDecodedFrame());
  EXPECT_EQ(f.decoder->statusDescription(), "waiting for H.264 keyframe");
}

TEST(MirrorVideoDecoder, ThrottledImagesAndTheHeaderCrop) {
  TempDir dir;
  auto stream = makeVideoStream(dir.path(), {.width = 96, .height = 64, .frames = 8, .keyframeInterval = 8});
  Fixture f(Policy::requireKeyframeAfterDecodeFailure, ImagePolicy::throttledWhenSampleBufferAvailable);
  ASSERT_TRUE(f.decoder->apply(configOf(stream)));
  // The clock moves 200 ms after each packet, so the seven packets are submitted at 0, 200, up to
  // 1200 ms.
  for (std::size_t i = 0; i < 7; ++i) {
    ASSERT_TRUE(f.decode(packetOf(stream, i)).isSubmitted());
    f.clock->advance(std::chrono::milliseconds(200));
  }
  f.queue.runPending();
  std::string withImage;
  for (const auto& r : f.results) withImage += r.frame->image ? "I" : "-";
  // Images 400 ms after the last one are left out and those 600 ms after it are made. The queue
  // runs only after the last advance, so the spacing must follow the time of submission, not of
  // publication.
  EXPECT_EQ(withImage, "I--I--I");  // at 0, 0.6 and 1.2 s
  // A frame whose image was left out still carries a sample buffer, so there is something to show
  // for it. Its timestamp value is in milliseconds, like the header's.
  ASSERT_TRUE(f.results[1].frame->sampleBuffer);
  EXPECT_EQ(f.results[1].frame->sampleBuffer->presentationTimeStamp().value, stream.samples[1].ptsMilliseconds);
  EXPECT_EQ(f.results[1].frame->displaySize, QSizeF(96, 64));

  // A header 8 rows shorter than a buffer without cropping: the header's part,
  // and no sample buffer, which would show the whole buffer.
  Fixture g;
  ASSERT_TRUE(g.decoder->apply(configOf(stream)));
  auto packet = packetOf(stream, 0);
  packet.header.height = 56;
  ASSERT_TRUE(g.decode(packet).isSubmitted());
  g.queue.runPending();
  const auto& frame = *g.results.at(0).frame;
  EXPECT_EQ(frame.displayCropSource, "protocol-header");
  EXPECT_EQ(frame.image->size(), QSize(96, 56));
  EXPECT_FALSE(frame.sampleBuffer);
}

TEST(MirrorVideoDecoder, DisplayGeometry) {
  struct Case {
    int width, height, cropRight, cropBottom;
    std::uint16_t headerWidth, headerHeight;
    std::string source;
    QRectF crop;
  };
  // The buffer's own cropping comes first, even against the header: 2544 - 8 gives 2536 rows
  // although the header says 2544. Next comes a header smaller than the buffer, and last the full
  // extent. A header that is zero, wider than the buffer or equal to it also ends in the full
  // extent.
  for (const Case& c : std::vector<Case>{
           {1184, 2544, 0, 8, 1184, 2544, "clean-aperture", {0, 0, 1184, 2536}},
           {1184, 2544, 14, 12, 1170, 2532, "clean-aperture", {0, 0, 1170, 2532}},
           {96, 64, 0, 0, 96, 64, "full-extent", {0, 0, 96, 64}},
           {96, 64, 0, 0, 96, 56, "protocol-header", {0, 0, 96, 56}},
           {96, 64, 0, 0, 0, 0, "full-extent", {0, 0, 96, 64}},
           {96, 64, 0, 0, 97, 64, "full-extent", {0, 0, 96, 64}},
           {96, 64, 96, 0, 96, 56, "protocol-header", {0, 0, 96, 56}},  // a clean width of 0 is not used
       }) {
    auto buffer = bufferOf(c.width, c.height, c.cropRight, c.cropBottom);
    MirrorH264AccessUnitHeader header;
    header.width = c.headerWidth;
    header.height = c.headerHeight;
    auto g = Decoder::displayGeometry(*buffer, QRectF(0, 0, c.width, c.height), header);
    EXPECT_EQ(g.cropSource, c.source) << c.width << "x" << c.height << " crop " << c.cropRight << "," << c.cropBottom;
    EXPECT_EQ(g.cropRect, c.crop);
  }
  const double nan = std::nan("");
  // NaN has to be refused explicitly in effect, since comparisons with it are false. The other two
  // show the tolerance: a right edge 0.6 past the bounds is too much, while a left edge 0.5
  // outside passes, with its right edge at -0.5 + 100.5 = 100.
  EXPECT_FALSE(Decoder::isValidCropRect(QRectF(nan, 0, 10, 10), QRectF(0, 0, 100, 100)));
  EXPECT_FALSE(Decoder::isValidCropRect(QRectF(0, 0, 100.6, 10), QRectF(0, 0, 100, 100)));
  EXPECT_TRUE(Decoder::isValidCropRect(QRectF(-0.5, 0, 100.5, 10), QRectF(0, 0, 100, 100)));
}

TEST(MirrorVideoDecoder, SampleDataLeavesOutParameterSets) {
  // In H.264 the low five bits give types 7, 8, 6, 5 and 0, so the first two units are left out.
  // In HEVC the type is the byte shifted right by one, and only 0x40 becomes a parameter set, 32.
  // The units that stay keep their order, each behind a four-byte big-endian length.
  std::vector<Bytes> units = {{0x67, 1}, {0x68, 2}, {0x06, 3}, {0x65, 4, 5}, {0x40, 1}};
  // The spans only point into `units`, which must stay alive and unchanged while they are used.
  std::vector<ByteSpan> spans(units.begin(), units.end());
  EXPECT_EQ(toHex(*Decoder::lengthPrefixedSampleData(spans, MirrorVideoDecoderCodec::h264)),
            "0000000206030000000365040500000002"
            "4001");
  // An HEVC decoder skips its own types (32 to 34) and keeps H.264's 7 and 8.
  EXPECT_EQ(toHex(*Decoder::lengthPrefixedSampleData(spans, MirrorVideoDecoderCodec::hevc)),
            "00000002670100000002680200000002060300000003650405");
  std::vector<ByteSpan> onlySets(spans.begin(), spans.begin() + 2);
  // When nothing but parameter sets is given the result is empty, not a buffer of length zero.
  EXPECT_FALSE(Decoder::lengthPrefixedSampleData(onlySets, MirrorVideoDecoderCodec::h264));
}
