/*
 * Checks the wire formats of mirrored media: splitting Annex B streams into NAL units, telling
 * unit types apart, and taking payloads to JSON and back. Byte streams are written as hex, turned
 * into bytes by unhex and, where units come back, compared as hex again.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Shared/MirrorMediaProtocol.h"
#include "support/TestSupport.h"

using namespace velmora;
using velmora::test::unhex;
using P = MirrorAnnexBParser;

namespace {
std::vector<std::string> units(const std::string& hex) {
  std::vector<std::string> out;
  for (const auto& u : P::extractNALUnits(unhex(hex))) out.push_back(toHex(u));
  return out;
}
using V = std::vector<std::string>;
}  // namespace

TEST(MirrorAnnexBParser, SplitsAtThreeAndFourByteStartCodes) {
  EXPECT_EQ(units("000001"), V{});
  EXPECT_EQ(units("00000165"), V{"65"});
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(units("0000000167aa00000168bb"), (V{"67aa", "68bb"}));
  EXPECT_EQ(units("000000000165"), V{"65"});
  // Four zeros stand before the 1. The start code takes three of them, so the first one stays with
  // the unit as 6500.
  EXPECT_EQ(units("0000000165000000000166"), (V{"6500", "66"}));
  EXPECT_EQ(units("000000010000000165"), V{"65"});
  EXPECT_EQ(units("0000000165000001"), V{"65"});
  EXPECT_EQ(units("6567686970"), V{});
  // A 1 inside a unit or just after a start code is no start code of its own.
  EXPECT_EQ(units("00000101650000010166"), (V{"0165", "0166"}));
  EXPECT_EQ(units("000001010000000165"), (V{"01", "65"}));
  EXPECT_EQ(units("0100000165"), V{"65"});
  EXPECT_EQ(units("00000100000100000165"), V{"65"});
  EXPECT_EQ(units("00000001000001"), V{});
}

TEST(MirrorAnnexBParser, TypeTests) {
  // The H.264 type is the low five bits: 0x65 and 0x25 both give 5 despite different upper bits,
  // and 0x41 gives 1. Without a start code there is no unit to test, whatever the bytes.
  EXPECT_TRUE(P::containsNALType(5, unhex("0000000165")));
  EXPECT_TRUE(P::containsNALType(5, unhex("0000000125")));
  EXPECT_FALSE(P::containsNALType(5, unhex("0000000141")));
  EXPECT_FALSE(P::containsNALType(5, unhex("6565656565")));
  // The HEVC type sits one bit up: 0x26 gives 19 (IDR) and 0x2a gives 21 (CRA), which count, while
  // 0x2c gives the reserved 22 and 0x02 an ordinary picture of type 1.
  for (auto [hex, expected] : std::vector<std::pair<std::string, bool>>{
           {"000000012601", true}, {"000000012a01", true}, {"000000012c01", false}, {"000000010201", false}})
    EXPECT_EQ(P::containsHEVCRandomAccessPicture(unhex(hex)), expected) << hex;

  auto sets = P::hevcParameterSets(unhex("0000000142010a 0000000142010b 0000000144010c"));
  EXPECT_FALSE(sets.vps);
  EXPECT_EQ(toHex(*sets.sps), "42010b");  // the last SPS wins
  EXPECT_EQ(toHex(*sets.pps), "44010c");
}

TEST(MirrorMediaProtocol, BigEndianLengthsAndOrientationNames) {
  Bytes b;
  // 258 is 0x0102, so swapped bytes would show.
  appendUInt32BE(b, 258);
  EXPECT_EQ(toHex(b), "00000102");
  EXPECT_EQ(BroadcastVideoOrientationSnapshot::cgImageOrientationName(6), "right");
  // Orientation values run from 1 to 8; 0 and 9 lie just outside.
  EXPECT_EQ(BroadcastVideoOrientationSnapshot::cgImageOrientationName(0), "unknown");
  EXPECT_EQ(BroadcastVideoOrientationSnapshot::cgImageOrientationName(9), "unknown");
  EXPECT_EQ(broadcastActiveVideoCodecFromRawValue("jpeg"), BroadcastActiveVideoCodec::jpeg);
  EXPECT_EQ(broadcastAudioCommonFormatFromRawValue("pcmfloat32"), std::nullopt);
  EXPECT_EQ(AudioJitterBufferState{}, (AudioJitterBufferState{80, 250, 0}));
}

TEST(MirrorH264ConfigPayload, UsabilityAndRequiredJsonKeys) {
  MirrorH264ConfigPayload p{"videoCodecConfig",
                            3,
                            "h264",
                            "high",
                            1170,
                            2532,
                            1000,
                            10000000,
                            60,
                            60,
                            base64Encode(unhex("6742c01e")),
                            base64Encode(unhex("68ce3c80")),
                            1.5};
  EXPECT_TRUE(p.isUsableForDecoding());
  // Changes one field in a copy of the usable payload, so each refusal has a single cause.
  auto broken = [&](auto change) {
    MirrorH264ConfigPayload q = p;
    change(q);
    return q.isUsableForDecoding();
  };
  EXPECT_FALSE(broken([](auto& q) { q.codec = "H264"; }));
  EXPECT_FALSE(broken([](auto& q) { q.width = 0; }));
  EXPECT_FALSE(broken([](auto& q) { q.ppsBase64 = ""; }));
  // This is the right SPS with a line break in its base64, so decoding has to be strict to refuse
  // it.
  EXPECT_FALSE(broken([](auto& q) { q.spsBase64 = "Z0LA\nHg=="; }));

  nlohmann::json j = p.toJSON();
  EXPECT_EQ(MirrorH264ConfigPayload::fromJSON(j), p);
  for (auto it = j.begin(); it != j.end(); ++it) {
    // Erases from a copy, because erasing from `j` would invalidate the loop's iterator.
    nlohmann::json missing = j;
    missing.erase(it.key());
    EXPECT_FALSE(MirrorH264ConfigPayload::fromJSON(missing)) << it.key();
  }
}

TEST(BroadcastVideoOrientationSnapshot, OptionalMembersAreOmittedWhenAbsent) {
  BroadcastVideoOrientationSnapshot s{1, "portrait", std::nullopt, std::nullopt, 1170, 2532, 2.0};
  nlohmann::json j = s.toJSON();
  // An absent value leaves its key out altogether instead of writing null.
  EXPECT_FALSE(j.contains("videoOrientationRaw"));
  EXPECT_FALSE(j.contains("videoOrientationName"));
  EXPECT_EQ(BroadcastVideoOrientationSnapshot::fromJSON(j), s);
  s.videoOrientationRaw = 6;
  s.videoOrientationName = "right";
  EXPECT_EQ(BroadcastVideoOrientationSnapshot::fromJSON(s.toJSON()), s);
}
