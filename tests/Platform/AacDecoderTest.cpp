#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "Platform/Audio/AacDecoder.h"
#include "support/AdtsStream.h"
#include "support/TestSupport.h"

using namespace velmora;
using namespace velmora::test;

// Our wrapper gives the same float PCM as ffmpeg's own decoding of the
// same AAC-LC stream.
TEST(AacDecoder, MatchesFfmpegOnAacLc) {
  if (!programAvailable("ffmpeg")) VELMORA_SKIP_UNLESS_CI() << "ffmpeg missing";
  TempDir dir;
  const auto stream = (dir / "tone.aac").string();
  auto encoded = runCommand({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                             "sine=frequency=660:duration=0.5:sample_rate=48000", "-ac", "2", "-c:a", "aac", "-b:a",
                             "128k", "-f", "adts", stream});
  ASSERT_EQ(encoded.exitCode, 0) << encoded.err;
  auto reference = runCommand(
      {"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", stream, "-f", "f32le", "-c:a", "pcm_f32le", "pipe:1"});
  ASSERT_EQ(reference.exitCode, 0) << reference.err;

  // AudioSpecificConfig: AAC-LC (2), 48 kHz (index 3), stereo, 1024 samples.
  auto decoder = AacDecoder::open(unhex("1190"), 48000, 2);
  ASSERT_TRUE(decoder) << decoder.error().message;
  EXPECT_EQ((*decoder)->decodedSampleRate(), 48000);
  Bytes pcm;
  for (const auto& unit : adtsUnits(readFile(stream))) {
    auto out = (*decoder)->decode(unit, 4096);
    ASSERT_EQ(out.status, 0) << AacDecoder::errorText(out.status);
    EXPECT_EQ(out.pcm.size(), std::size_t{out.frames} * 2 * 4);
    pcm.insert(pcm.end(), out.pcm.begin(), out.pcm.end());
  }
  ASSERT_GT(pcm.size(), 48000u * 4);
  ASSERT_EQ(pcm.size(), reference.out.size());
  std::size_t differing = 0;
  for (std::size_t i = 0; i + 4 <= pcm.size(); i += 4) {
    float ours, theirs;
    std::memcpy(&ours, pcm.data() + i, 4);
    std::memcpy(&theirs, reference.out.data() + i, 4);
    if (std::fabs(ours - theirs) > 1e-6f) ++differing;
  }
  EXPECT_EQ(differing, 0u);
}

TEST(AacDecoder, RefusesWhatItCannotOpenOrDecode) {
  auto noConfig = AacDecoder::open(unhex("f8e85000"), 44100, 0);
  EXPECT_FALSE(noConfig);
  auto decoder = AacDecoder::open(unhex("1190"), 48000, 2);
  ASSERT_TRUE(decoder);
  auto empty = (*decoder)->decode({}, 4096);
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.frames, 0u);
  auto garbage = (*decoder)->decode(unhex("ffffffffffffffffffffffff"), 4096);
  EXPECT_NE(garbage.status, 0);
  EXPECT_TRUE(garbage.pcm.empty());
}
