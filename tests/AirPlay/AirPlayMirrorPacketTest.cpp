/*
 * Builds 128-byte mirror packet headers by hand and checks what
 * AirPlayMirrorPacket::fromHeaderData reads out of them. A test starts from header(), which fills
 * in the payload size, type, flags and option, and then writes a little-endian timestamp at offset
 * 8 and float sizes from offset 40 on over the zeros. Type 0 headers are expected to give a
 * timestamp and no sizes, type 1 headers sizes and no timestamp.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "AirPlay/AirPlayMirrorPacket.h"

using namespace velmora;

namespace {

Bytes header(std::uint8_t type, std::uint8_t flags) {
  Bytes h(128, 0);
  h[0] = 0x10;  // payload size 0x00020010
  h[2] = 0x02;
  h[4] = type;
  h[5] = flags;
  h[6] = 0x16;  // option 0x0116
  h[7] = 0x01;
  return h;
}

void putU64(Bytes& h, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) h[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void putFloat(Bytes& h, std::size_t at, float v) {
  auto bits = std::bit_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) h[at + i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

}  // namespace

TEST(AirPlayMirrorPacket, OnlyExactly128BytesParse) {
  EXPECT_FALSE(AirPlayMirrorPacket::fromHeaderData(Bytes(127)));
  EXPECT_FALSE(AirPlayMirrorPacket::fromHeaderData(Bytes(129)));
  EXPECT_TRUE(AirPlayMirrorPacket::fromHeaderData(Bytes(128, 0xFF)));
}

TEST(AirPlayMirrorPacket, VideoHeadersCarryTimestampsAndTheIdrFlag) {
  // The high 32 bits are whole seconds and the low 32 bits a fraction: 0x1.80000000 is 1.5 s, so
  // 1500. The result is rounded, not cut, so 0x1.FFFFFFFF gives 2000 and not 1999. The last row
  // rounds up to 4294967296 s, which no longer fits 32 bits.
  const std::pair<std::uint64_t, std::uint64_t> table[] = {
      {0x0000000180000000ull, 1500},
      {0x00000001FFFFFFFFull, 2000},
      {0x0000000100000000ull, 1000},
      {0xFFFFFFFFFFFFFFFFull, 4294967296000ull},
  };
  for (auto [ntp, ms] : table) {
    Bytes h = header(0, 0x10);
    putU64(h, 8, ntp);
    putFloat(h, 40, 1170);  // sizes are never read from a video header
    putFloat(h, 44, 2532);
    auto p = AirPlayMirrorPacket::fromHeaderData(h);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->presentationTimestampMilliseconds, ms) << std::hex << ntp;
    EXPECT_EQ(p->ntpTimestamp, ntp);
    EXPECT_FALSE(p->sourceDimensions);
    // Bytes 4 and 5 are read as one little-endian word, so type 0 with flags 0x10 gives 0x1000.
    EXPECT_EQ(p->rawPayloadType, 0x1000);
    EXPECT_TRUE(p->isIDR());
  }
  auto plain = AirPlayMirrorPacket::fromHeaderData(header(0, 0));
  EXPECT_FALSE(plain->isIDR());
  EXPECT_EQ(plain->payloadSize, 0x20010);
}

TEST(AirPlayMirrorPacket, CodecConfigurationSizesAreJudgedIndependently) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // 8192 is accepted below and 8192.5 is not, so the limit applies before the fraction is dropped.
  // One bad width voids the source pair, although its height of 100 is fine, and leaves the render
  // pair alone.
  for (float bad : {8192.5f, 0.0f, -1.0f, inf, nan}) {
    Bytes h = header(1, 0);
    putU64(h, 8, 0x0000000180000000ull);  // not read for a configuration
    putFloat(h, 40, bad);
    putFloat(h, 44, 100);
    putFloat(h, 56, 8192);
    // The fraction is dropped, not rounded: 1179.9 appears as 1179 in the description.
    putFloat(h, 60, 1179.9f);
    auto p = AirPlayMirrorPacket::fromHeaderData(h);
    EXPECT_FALSE(p->sourceDimensions) << bad;
    ASSERT_TRUE(p->renderDimensions);
    EXPECT_FALSE(p->presentationTimestampMilliseconds);
    EXPECT_FALSE(p->isIDR());
    EXPECT_EQ(p->diagnosticDescription(),
              "type=1 rawType=0x0001 bytes=131088 option=0x0116 ptsMs=nil source=nil render=8192x1179 idr=false");
  }
  Bytes h = header(1, 0);
  putFloat(h, 40, 8192);
  putFloat(h, 44, 1);
  EXPECT_EQ(AirPlayMirrorPacket::fromHeaderData(h)->sourceDimensions, (AirPlayMirrorPacket::Size{8192, 1}));
}

TEST(AirPlayMirrorPacket, DiagnosticTextOfAVideoPacketAndCodecRawValues) {
  Bytes h = header(0, 0x10);
  putU64(h, 8, 0x0000000180000000ull);
  EXPECT_EQ(AirPlayMirrorPacket::fromHeaderData(h)->diagnosticDescription(),
            "type=0 rawType=0x1000 bytes=131088 option=0x0116 ptsMs=1500 source=nil render=nil idr=true");
  EXPECT_EQ(airPlayMirrorVideoCodecFromRawValue("hevc"), AirPlayMirrorVideoCodec::hevc);
  EXPECT_EQ(airPlayMirrorVideoCodecFromRawValue("H264"), std::nullopt);
  EXPECT_EQ(toString(AirPlayMirrorVideoCodec::unknown), "unknown");
}
