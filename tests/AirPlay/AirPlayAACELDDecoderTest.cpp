/*
 * Checks the audio path from compressed AAC-ELD units to planar float samples: the format limits,
 * the output buffer size, the copy into a playback buffer, the decoder's configuration bytes and
 * the decoding itself. The plain functions are checked with small numbers, while the decoder runs
 * on a fixture stream whose two channels carry different tones. Many refusals are compared by kind
 * or exact text, so a changed wording or order of checks shows up here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "AirPlay/AirPlayAACELDDecoder.h"
#include "AirPlay/AirPlayAudioDecoderLimits.h"
#include "AirPlay/AirPlayAudioPCMLayout.h"
#include "AirPlay/AudioTestSupport.h"
#include "support/TestSupport.h"

using namespace velmora;
using namespace velmora::test;

TEST(AirPlayAudioDecoderLimits, AcceptedFormats) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 8000 Hz, 384000 Hz and 8 channels are still accepted. The rate is judged before the channel
  // count, so {0, 0} is reported as a bad rate.
  const std::pair<std::pair<double, long>, std::optional<std::string>> cases[] = {
      {{7999, 2}, "sampleRate=7999.0"}, {{384001, 2}, "sampleRate=384001.0"}, {{inf, 2}, "sampleRate=inf"},
      {{nan, 2}, "sampleRate=nan"},     {{0, 0}, "sampleRate=0.0"},           {{8000, 2}, std::nullopt},
      {{384000, 8}, std::nullopt},      {{44100, 0}, "channels=0"},           {{44100, 9}, "channels=9"},
  };
  for (const auto& [format, reason] : cases)
    EXPECT_EQ(AirPlayAudioDecoderLimits::invalidFormatReason(format.first, format.second), reason) << format.first;
}

TEST(AirPlayAudioDecoderLimits, OutputRoomIsTwoAccessUnits) {
  using Shape = AirPlayAudioDecoderLimits::OutputBufferShape;
  // Two units of 480 make 960 frames, and 960 * 2 channels * 4 bytes per float is 7680. A unit
  // size of 0 falls back to 480, and 5000 is cut to 4096, which for mono gives 8192 frames and
  // 32768 bytes.
  EXPECT_EQ(AirPlayAudioDecoderLimits::outputBufferShape(480, 2), (Shape{960, 7680, 480}));
  EXPECT_EQ(AirPlayAudioDecoderLimits::outputBufferShape(0, 2), (Shape{960, 7680, 480}));
  EXPECT_EQ(AirPlayAudioDecoderLimits::outputBufferShape(5000, 1), (Shape{8192, 32768, 4096}));
  EXPECT_FALSE(AirPlayAudioDecoderLimits::outputBufferShape(480, 9));
}

TEST(AirPlayAudioPCMLayout, CopiesDeinterleavedOrRefuses) {
  using Kind = AirPlayAudioPCMLayoutCopyError::Kind;
  auto planar = [](std::uint32_t channels, std::uint32_t capacity) {
    return AudioPCMBuffer::make(*AudioFormat::make(AudioFormat::CommonFormat::pcmFormatFloat32, 44100, channels, false),
                                capacity);
  };
  // 480 frames of 2 channels at 4 bytes make 3840 bytes. Each sample holds its own index, so frame
  // n must come out as 2n in the first channel and 2n + 1 in the second.
  Bytes pcm(3840);
  for (std::size_t i = 0; i < 960; ++i) {
    float v = static_cast<float>(i);
    std::memcpy(pcm.data() + i * 4, &v, 4);
  }
  auto target = planar(2, 480);
  // One byte short of the layout: the error carries the expected count first, then the actual one.
  auto mismatch = AirPlayAudioPCMLayout::copyInterleavedFloat32(ByteSpan(pcm).first(3839), 480, 2, *target);
  EXPECT_EQ(mismatch.error(), (AirPlayAudioPCMLayoutCopyError{Kind::pcmByteCountMismatch, 3840, 3839}));
  auto interleaved =
      AudioPCMBuffer::make(*AudioFormat::make(AudioFormat::CommonFormat::pcmFormatFloat32, 44100, 2, true), 480);
  // Size and channel count fit here, so the interleaved layout alone causes the refusal.
  auto refused = AirPlayAudioPCMLayout::copyInterleavedFloat32(pcm, 480, 2, *interleaved);
  EXPECT_EQ(refused.error().errorDescription(), "unsupported playback format common=1 interleaved=true");
  EXPECT_EQ(AirPlayAudioPCMLayout::copyInterleavedFloat32(pcm, 480, 2, *planar(2, 256)).error().kind,
            Kind::frameCapacityTooSmall);
  EXPECT_EQ(AirPlayAudioPCMLayout::copyInterleavedFloat32(pcm, 480, 2, *planar(1, 480)).error().kind,
            Kind::channelCountMismatch);
  EXPECT_EQ(AirPlayAudioPCMLayout::copyInterleavedFloat32(pcm, -1, 2, *target).error().kind, Kind::invalidLayout);
  // About 2^62 frames times 2 channels still fits a signed 64-bit count, but the 4 bytes per
  // sample push it over. The overflow has to be caught before the product is compared with the
  // buffer's size.
  EXPECT_EQ(AirPlayAudioPCMLayout::copyInterleavedFloat32(pcm, std::numeric_limits<std::int64_t>::max() / 2, 2, *target)
                .error()
                .kind,
            Kind::pcmByteCountOverflow);
  EXPECT_EQ(target->frameLength(), 0u);  // nothing written by the refusals

  // A target may have more channels than the source but not fewer. The value 7.5 shows whether the
  // third one was touched.
  auto wide = planar(3, 480);
  wide->floatChannelData()[2][0] = 7.5f;
  ASSERT_TRUE(AirPlayAudioPCMLayout::copyInterleavedFloat32(pcm, 480, 2, *wide));
  EXPECT_EQ(wide->frameLength(), 480u);
  auto channels = wide->floatChannelData();
  EXPECT_EQ(channels[0][0], 0.0f);
  EXPECT_EQ(channels[1][0], 1.0f);
  EXPECT_EQ(channels[0][479], 958.0f);
  EXPECT_EQ(channels[1][479], 959.0f);
  EXPECT_EQ(channels[2][0], 7.5f);  // the extra channel is left alone
}

TEST(AirPlayAACELDDecoder, AudioSpecificConfigFollowsTheStream) {
  EXPECT_EQ(hexOf(*AirPlayAACELDDecoder::audioSpecificConfig(44100, 2, 480)), "f8e85000");
  // The built bytes must equal those stored with the fixture stream, or the decoder would be set
  // up for a different one.
  const std::string encoders = readFile(audio::fixturePath("eld44100_480.asc"));
  EXPECT_EQ(hexOf(*AirPlayAACELDDecoder::audioSpecificConfig(44100, 2, 480)),
            hexOf(Bytes(encoders.begin(), encoders.end())));
  EXPECT_EQ(hexOf(*AirPlayAACELDDecoder::audioSpecificConfig(48000, 1, 512)), "f8e62000");
  // A rate outside the index table is written out in 24 bits.
  EXPECT_EQ(hexOf(*AirPlayAACELDDecoder::audioSpecificConfig(44101, 2, 480)), "f8fe01588a5000");
  // Neither 1024 samples per unit nor 7 channels has a configuration. 7 is refused although 8
  // opens below, so the accepted channel counts are no plain range.
  EXPECT_FALSE(AirPlayAACELDDecoder::audioSpecificConfig(44100, 2, 1024));
  EXPECT_FALSE(AirPlayAACELDDecoder::audioSpecificConfig(44100, 7, 480));
  for (auto [rate, channels, spf] : {std::tuple{48000.0, 1L, 512L}, {32000.0, 2L, 480L}, {22050.0, 8L, 512L}}) {
    auto decoder = AirPlayAACELDDecoder::make(rate, channels, spf);
    ASSERT_TRUE(decoder) << rate << " " << decoder.error().description();
  }
  // libavcodec opens only the indexed rates: such a stream cannot be decoded in process.
  auto explicitRate = AirPlayAACELDDecoder::make(44101, 2, 480);
  // The configuration bytes for 44101 Hz could be built above, so this failure comes from opening
  // the decoder and has the creation kind, not the invalid-configuration one.
  ASSERT_FALSE(explicitRate);
  EXPECT_EQ(explicitRate.error().kind, AirPlayAudioPlaybackError::Kind::audioConverterCreateFailed);
}

TEST(AirPlayAACELDDecoder, CreationRefusals) {
  auto badRate = AirPlayAACELDDecoder::make(7999, 2, 480);
  EXPECT_EQ(badRate.error().description(), "AAC-ELD decoder configuration invalid: sampleRate=7999.0");
  auto badFrames = AirPlayAACELDDecoder::make(44100, 2, 1024);
  EXPECT_EQ(badFrames.error().description(), "AAC-ELD decoder configuration invalid: samplesPerFrame=1024");
  // A negative unit size falls back to 480, while the positive but unusable 1024 above is refused
  // and not corrected.
  auto clamped = AirPlayAACELDDecoder::make(44100, 2, -5);
  ASSERT_TRUE(clamped);
  EXPECT_EQ((*clamped)->samplesPerFrame(), 480);
}

// The FDK-made stream decodes unit by unit to its two tones.
TEST(AirPlayAACELDDecoder, DecodesTheFdkStreamToItsTones) {
  // One decoder takes the units in order, because the transform overlaps each unit's output with
  // the one before.
  auto decoder = AirPlayAACELDDecoder::make(44100, 2, 480);
  ASSERT_TRUE(decoder);
  auto units = audio::fixtureAccessUnits();
  ASSERT_EQ(units.size(), 404u);
  std::vector<float> pcm;
  for (std::size_t i = 0; i < units.size(); ++i) {
    auto frame = (*decoder)->decode(units[i], static_cast<std::uint16_t>(i), static_cast<std::uint32_t>(i * 480), 0, 1);
    ASSERT_TRUE(frame) << "unit " << i;
    ASSERT_EQ(frame->frameCount, 480) << "unit " << i;
    ASSERT_EQ(frame->pcmBytes.size(), 480u * 2 * 4);
    auto samples = audio::floatsOf(frame->pcmBytes);
    pcm.insert(pcm.end(), samples.begin(), samples.end());
  }
  // 4800 frames are the first ten units. The 44100 after them are one second, well inside the 404
  // * 480 = 193920 frames decoded.
  const std::size_t skip = 4800, length = 44100;  // past the encoder's delay
  auto left = audio::channelOf(pcm, 2, 0);
  auto right = audio::channelOf(pcm, 2, 1);
  std::vector<float> leftPart(left.begin() + skip, left.begin() + skip + length);
  std::vector<float> rightPart(right.begin() + skip, right.begin() + skip + length);
  auto l = audio::measureTone(leftPart, 44100);
  auto r = audio::measureTone(rightPart, 44100);
  // The RMS of a sine is its amplitude divided by the square root of 2. As the tones differ per
  // channel, swapped channels fail the frequency checks below.
  const double expectedRms = audio::kFixtureAmplitude / std::sqrt(2.0);
  EXPECT_NEAR(l.frequency, 1000, 5);
  EXPECT_NEAR(r.frequency, 440, 3);
  EXPECT_NEAR(l.rms, expectedRms, expectedRms * 0.05);
  EXPECT_NEAR(r.rms, expectedRms, expectedRms * 0.05);
  // The signal-to-noise ratio catches distortion, such as clicks between units, that could leave
  // pitch and level within their tolerances.
  EXPECT_GT(audio::sineSNR(left, 1000, audio::kFixtureAmplitude, 44100, skip, 8192, 2048), 30);
  EXPECT_GT(audio::sineSNR(right, 440, audio::kFixtureAmplitude, 44100, skip, 8192, 2048), 30);
}

// A unit that arrives with the sync byte in front decodes on the retry without it.
TEST(AirPlayAACELDDecoder, RetriesWithoutTheSyncByte) {
  auto decoder = AirPlayAACELDDecoder::make(44100, 2, 480);
  ASSERT_TRUE(decoder);
  auto units = audio::fixtureAccessUnits();
  // Three ordinary units go in first, so that the decoder already holds overlap state when the
  // prefixed one arrives.
  for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE((*decoder)->decode(units[i], 1, 0, 0, 1));
  Bytes prefixed = units[3];
  prefixed.insert(prefixed.begin(), 0x8C);
  auto frame = (*decoder)->decode(prefixed, 4, 0, 0, 1);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->frameCount, 480);
  // A lone sync byte leaves nothing to decode once it is taken off, so it fails just as the empty
  // unit does.
  EXPECT_FALSE((*decoder)->decode(Bytes{0x8C}, 5, 0, 0, 1));
  EXPECT_FALSE((*decoder)->decode(Bytes{}, 6, 0, 0, 1));
}
