// The mirror stream's video path end to end on ffmpeg-made streams: the
// sender's configuration and length-prefixed access units through the frame
// adapter, the dump and the decoder.
#include <gtest/gtest.h>

#include "AirPlay/AirPlayH264DumpWriter.h"
#include "AirPlay/AirPlayH264FrameAdapter.h"
#include "AirPlay/AirPlayHEVCFrameAdapter.h"
#include "Display/MirrorVideoDecoder.h"
#include "Platform/Queues/ManualQueue.h"
#include "support/TestSupport.h"
#include "support/VideoStreams.h"

using namespace velmora;
using namespace velmora::test;
using Decoder = MirrorVideoDecoder;

namespace {

// Mean absolute difference per colour byte, on a scale of 0 to 255, between an image and a tightly
// packed BGRA buffer of the same size. The channel loop ends at 2, so alpha does not count. The
// image must hold four bytes per pixel in the same channel order. If one of the three channels is
// off by 3 on every pixel, the result is 1.0.
double meanDifference(const QImage& image, const std::vector<std::uint8_t>& bgra) {
  double sum = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      for (int c = 0; c < 3; ++c)
        sum +=
            std::abs(int(image.constScanLine(y)[x * 4 + c]) - int(bgra[(std::size_t(y) * image.width() + x) * 4 + c]));
  return sum / (double(image.width()) * image.height() * 3);
}

}  // namespace

TEST(AirPlayVideoPipeline, AdaptedStreamsDecodeFrameForFrame) {
  TempDir dir;
  for (std::string codec : {"h264", "hevc"}) {
    SCOPED_TRACE(codec);
    // Neither 98 nor 58 is a multiple of 16, so H.264 codes a larger picture of 112 by 64, and the
    // decoder must crop it for the size check below to hold.
    auto stream = makeVideoStream(dir.path(), {.codec = codec, .width = 98, .height = 58, .frames = 6}, codec);
    auto reference = referenceFramesBGRA(stream.mp4Path, 98, 58);
    ManualQueue queue;
    bool hevc = codec == "hevc";
    auto decoder = Decoder::create(queue, hevc ? MirrorVideoDecoderCodec::hevc : MirrorVideoDecoderCodec::h264,
                                   Decoder::KeyframeRecoveryPolicy::allowDeltaFramesAfterDecodedFrame,
                                   Decoder::DisplayImagePolicy::everyFrame);
    std::vector<Decoder::DecodeResult> results;
    AirPlayH264DumpWriter dump({true, dir / (codec + ".dump"), 8388608});
    AirPlayH264FrameAdapter h264;
    AirPlayHEVCFrameAdapter hevcAdapter;
    AirPlayMirrorPacket::Size size{98, 58};
    if (hevc) {
      ASSERT_TRUE(decoder->apply(*hevcAdapter.applyConfigurationPayload(stream.sampleEntry, size)));
    } else {
      ASSERT_TRUE(decoder->apply(*h264.applyConfigurationPayload(stream.configurationRecord, size)));
      // The parameter sets go in ahead of the first access unit, since a raw H.264 stream cannot
      // be decoded without them.
      dump.writeParameterSets(h264.spsData, h264.ppsData);
    }
    for (const auto& sample : stream.samples) {
      AirPlayMirrorPacket packet;
      packet.rawPayloadType = sample.keyframe ? 0x1000 : 0;
      packet.presentationTimestampMilliseconds = static_cast<std::uint64_t>(sample.ptsMilliseconds);
      auto unit = hevc ? hevcAdapter.adaptAccessUnitPayload(sample.data, packet)
                       : h264.adaptAccessUnitPayload(sample.data, packet);
      ASSERT_TRUE(unit);
      // The dump takes Annex B start codes in place of the length prefixes, the form in which
      // ffprobe reads a raw stream at the end.
      if (!hevc)
        dump.writeAccessUnit(MirrorLengthPrefixedNALUnits::annexB(unit->packet.nalUnits),
                             unit->packet.header.sequenceNumber, unit->isKeyframe);
      ASSERT_TRUE(decoder->decode(unit->packet, 0, [&](Decoder::DecodeResult r) { results.push_back(std::move(r)); })
                      .isSubmitted());
    }
    queue.runPending();
    ASSERT_EQ(results.size(), stream.samples.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
      ASSERT_TRUE(results[i].frame) << results[i].failure;
      const auto& frame = *results[i].frame;
      // Numbering starts at 1 and follows the input order: result 0 carries 1 and result 5 carries
      // 6.
      EXPECT_EQ(frame.header.sequenceNumber, i + 1);
      EXPECT_EQ(frame.image->size(), QSize(98, 58));
      EXPECT_LT(meanDifference(*frame.image, reference[i]), 1.5) << i;
    }
    // Whatever the reset posts is run here, while the queue and the results are still alive.
    decoder->reset("test end");
    queue.runPending();
    if (!hevc) {
      EXPECT_EQ(ffprobeFrameCount(dir / (codec + ".dump"), "h264"), 6);
    }
  }
}
