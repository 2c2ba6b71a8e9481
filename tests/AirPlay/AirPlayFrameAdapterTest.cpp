/*
 * Checks how the H.264 and HEVC adapters turn a sender's configuration payloads and access units
 * into packets of length-prefixed NAL units, and how a packet's codec is decided. Payloads are
 * built byte by byte by the helpers, so most expected values can be worked out from the hex. An
 * adapter keeps the parameter sets, length size, dimensions and sequence number between calls, so
 * the order of calls within a test matters. The last test runs streams made by ffmpeg through both
 * adapters and has ffprobe count the frames that come out.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "AirPlay/AirPlayH264FrameAdapter.h"
#include "AirPlay/AirPlayHEVCFrameAdapter.h"
#include "support/TestSupport.h"
#include "support/VideoStreams.h"

using namespace velmora;
using velmora::test::annexB;
using velmora::test::unhex;
using Size = AirPlayMirrorPacket::Size;
using Error = AirPlayFrameAdaptationError;

namespace {

// Bit 0x1000 of the raw type is the sender's key frame mark. Without a timestamp the adapter falls
// back to the wall clock.
AirPlayMirrorPacket videoPacket(bool idr = false, std::optional<std::uint64_t> pts = 1500) {
  AirPlayMirrorPacket p;
  p.payloadType = 0;
  p.rawPayloadType = idr ? 0x1000 : 0;
  p.presentationTimestampMilliseconds = pts;
  return p;
}

AirPlayMirrorPacket configPacket(std::uint16_t option) {
  AirPlayMirrorPacket p;
  p.payloadType = 1;
  p.rawPayloadType = 1;
  p.payloadOption = option;
  return p;
}

// The low five bits of the first byte give the H.264 type: 0x67 is 7, an SPS, and 0x68 is 8, a
// PPS.
const Bytes kSPS = unhex("6764001facd9");
const Bytes kPPS = unhex("68ebe3cb");
// avcC: version, profile, compatibility, level, length size, SPS count, SPS, PPS count, PPS.
Bytes avcC(const std::string& lengthByte = "ff", const std::string& rest = "e100066764001facd90100"
                                                                           "0468ebe3cb") {
  // The low two bits of lengthByte plus one give the size of the NAL lengths: "ff" means 4 bytes
  // and "fc" means 1. In the rest, "e1" holds an SPS count of 1 in its low five bits, followed by
  // 0006 and the six bytes of kSPS.
  return unhex("01640 01f" + lengthByte + rest);
}

template <typename T>
std::string errorText(const std::expected<T, Error>& r) {
  // Gives "ok" on success, so a comparison with an expected error also fails readably when the
  // call unexpectedly works.
  return r ? "ok" : r.error().description();
}

// Each unit gets a four-byte big-endian length in front: 6588aa becomes 00000003 6588aa. This is
// the input form for a length size of 4 and also the form the adapters put out.
Bytes lengthPrefixed(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const Bytes& u : units) {
    appendUInt32BE(out, static_cast<std::uint32_t>(u.size()));
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// HEVC keeps the type in bits 1 to 6 of the first byte: 0x40, 0x42 and 0x44 give 32, 33 and 34,
// the VPS, SPS and PPS. The array types 0x20 to 0x22 below are the same numbers.
const Bytes kVPS = unhex("40010c01");
const Bytes kHSPS = unhex("42010101");
const Bytes kHPPS = unhex("4401c0f1");

// hvcC record: version 1, 20 unread bytes, length-size byte, arrays.
Bytes hvcC(std::uint8_t lengthByte, const std::vector<std::pair<std::uint8_t, std::vector<Bytes>>>& arrays,
           std::optional<std::uint8_t> arrayCount = std::nullopt) {
  // 23 bytes come before the first array. Only the version, the length-size byte at 21 and the
  // array count at 22 are filled in.
  Bytes r(23, 0);
  r[0] = 1;
  r[21] = lengthByte;
  // A caller can claim a different number of arrays than the record really holds.
  r[22] = arrayCount.value_or(static_cast<std::uint8_t>(arrays.size()));
  for (const auto& [type, units] : arrays) {
    r.push_back(type);
    // The high byte of the 16-bit unit count, as the zero further down is for the unit length, so
    // a test can use at most 255 units per array and 255 bytes per unit.
    r.push_back(0);
    r.push_back(static_cast<std::uint8_t>(units.size()));
    for (const Bytes& u : units) {
      r.push_back(0);
      r.push_back(static_cast<std::uint8_t>(u.size()));
      r.insert(r.end(), u.begin(), u.end());
    }
  }
  return r;
}

}  // namespace

TEST(AirPlayH264FrameAdapter, ConfigurationRecordErrors) {
  struct Case {
    std::string hex, expected;
  };
  // The cases cut the record off ever later, so each one passes the checks before it. The fifth,
  // for example, announces an SPS of 3 bytes with only 2 left, and the first two show that
  // anything under 7 bytes is refused outright.
  for (const Case& c : std::vector<Case>{
           {"", "malformedConfiguration(\"configuration payload too short: 0\")"},
           {"016400 1fffe1", "malformedConfiguration(\"configuration payload too short: 6\")"},
           {"0164001fffe0 00", "malformedConfiguration(\"missing SPS\")"},
           {"0164001fffe1 0000", "malformedConfiguration(\"invalid SPS length 0 at index 0\")"},
           {"0164001fffe1 0003 6764", "malformedConfiguration(\"invalid SPS length 3 at index 0\")"},
           {"0164001fffe2 0002 6764 00", "malformedConfiguration(\"missing SPS length at index 1\")"},
           {"0164001fffe1 0002 6764", "malformedConfiguration(\"missing PPS count\")"},
           {"0164001fffe1 0002 6764 00", "malformedConfiguration(\"missing PPS\")"},
           {"0164001fffe1 0002 6764 01 00", "malformedConfiguration(\"missing PPS length at index 0\")"},
           {"0164001fffe1 0002 6764 01 0009 68", "malformedConfiguration(\"invalid PPS length 9 at index 0\")"},
       }) {
    AirPlayH264FrameAdapter a;
    // Set beforehand, so that a half-applied record would show as a changed SPS.
    a.spsData = kSPS;
    EXPECT_EQ(errorText(a.applyConfigurationPayload(unhex(c.hex), Size{100, 100})), c.expected) << c.hex;
    EXPECT_EQ(a.spsData, kSPS);  // a failed configuration changes nothing
    EXPECT_FALSE(a.frameDimensions);
    EXPECT_FALSE(AirPlayH264FrameAdapter::payloadLooksLikeConfiguration(unhex(c.hex)));
  }
  EXPECT_EQ(Error::oversizedAccessUnit(2097153).description(), "oversizedAccessUnit(2097153)");
}

TEST(AirPlayH264FrameAdapter, ConfigurationKeepsFirstSetsAndTheSizeRule) {
  AirPlayH264FrameAdapter a;
  // Two SPS entries (upper count bits ignored): the first is kept.
  auto config = a.applyConfigurationPayload(unhex("ffffffff fc e2 0002 6701 0002 6702 02 0002 6801 0002 6802 aabb"),
                                            Size{1170, 2532});
  // Neither the four leading ff bytes nor the trailing aabb stop the record from being accepted;
  // e2 gives a count of 2 and fc a length size of 1.
  ASSERT_TRUE(config) << errorText(config);
  EXPECT_EQ(a.spsData, unhex("6701"));
  EXPECT_EQ(a.ppsData, unhex("6801"));
  EXPECT_EQ(a.nalLengthByteCount, 1);
  EXPECT_EQ(config->spsBase64, "ZwE=");
  EXPECT_EQ(std::tie(config->event, config->codec, config->profile, config->width, config->height, config->timescale,
                     config->bitrate, config->targetFPS, config->keyframeIntervalFrames, config->sequence),
            std::make_tuple("videoCodecConfig", "h264", "high", 1170, 2532, 1000, 10000000, 60, 60, 0));
  EXPECT_TRUE(config->isUsableForDecoding());
  // The timestamp is the wall clock in seconds, so the check allows five seconds for a slow
  // machine.
  EXPECT_NEAR(config->timestamp, AirPlayFrameAdaptation::wallClockSeconds(), 5);

  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  struct SizeCase {
    std::optional<Size> given;
    Size payload;
    std::optional<Size> stored;
  };
  // 8192 is the largest side accepted. Zero, larger, infinite and NaN sides replace the whole size
  // with 390 by 844, which is also stored. With no size given, the payload reports the same
  // default but nothing is stored.
  for (const SizeCase& c : std::vector<SizeCase>{{Size{8192, 8192}, {8192, 8192}, Size{8192, 8192}},
                                                 {Size{0, 2532}, {390, 844}, Size{390, 844}},
                                                 {Size{8193, 100}, {390, 844}, Size{390, 844}},
                                                 {Size{inf, 100}, {390, 844}, Size{390, 844}},
                                                 {Size{100, nan}, {390, 844}, Size{390, 844}},
                                                 {std::nullopt, {390, 844}, std::nullopt}}) {
    AirPlayH264FrameAdapter b;
    auto r = b.applyConfigurationPayload(avcC(), c.given);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->width, static_cast<std::int64_t>(c.payload.width));
    EXPECT_EQ(r->height, static_cast<std::int64_t>(c.payload.height));
    EXPECT_EQ(b.frameDimensions, c.stored);
  }
  AirPlayH264FrameAdapter c;
  // Asking for a configuration does not use up a sequence number. The first gives 0, and after
  // three access units the next gives 3.
  EXPECT_EQ(c.applyConfigurationPayload(avcC("fc"), std::nullopt)->sequence, 0);
  EXPECT_EQ(c.nalLengthByteCount, 1);
  // With a length size of 1, 02 is the length and 41aa the unit.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.adaptAccessUnitPayload(unhex("0241aa"), videoPacket()));
  EXPECT_EQ(c.applyConfigurationPayload(avcC(), std::nullopt)->sequence, 3);
  // The version byte is 0 here: the classifier goes by whether the sets can be read, not by the
  // version.
  EXPECT_TRUE(AirPlayH264FrameAdapter::payloadLooksLikeConfiguration(unhex("00000000 ff e1 0001 67 01 0001 68")));
}

TEST(AirPlayH264FrameAdapter, SplittingAccessUnitPayloads) {
  struct Case {
    std::string hex;
    int lengthSize;
    std::string expected;  // units joined by '|' or the error
  };
  // Offsets in the errors point just past the length field, or at it when the field itself is cut
  // short. In the last case three length bytes swallow the unit, and 0x0241aa is 147882. Start
  // codes win over the configured length size, as the case with size 2 shows.
  for (const Case& c : std::vector<Case>{
           {"000000026588", 4, "6588"},
           {"00000000", 4, "malformedAccessUnit(\"invalid NAL length 0 at offset 4\")"},
           {"000000056588", 4, "malformedAccessUnit(\"invalid NAL length 5 at offset 4\")"},
           {"0000000265880000", 4, "malformedAccessUnit(\"truncated NAL length at offset 6\")"},
           {"", 4, "malformedAccessUnit(\"no NAL units\")"},
           {"0000000165", 4, "65"},  // a 1-byte unit reads as Annex B
           {"00000001 41aa 00000001 41bb", 2, "41aa|41bb"},
           {"0002 41aa 0001 41", 2, "41aa|41"},
           {"02 41aa", 3, "malformedAccessUnit(\"invalid NAL length 147882 at offset 3\")"},
       }) {
    AirPlayH264FrameAdapter a;
    a.nalLengthByteCount = c.lengthSize;
    auto r = a.adaptAccessUnitPayload(unhex(c.hex), videoPacket());
    std::string got;
    if (r) {
      // The output is always walked as four-byte lengths, whatever length size the input used.
      for (ByteSpan u : MirrorLengthPrefixedNALUnits::spans(r->packet.nalUnits))
        got += (got.empty() ? "" : "|") + toHex(u);
    } else {
      got = r.error().description();
    }
    EXPECT_EQ(got, c.expected) << c.hex;
  }
  // The payload is well formed for size 4, so the error can only come from the length size itself.
  AirPlayH264FrameAdapter bad;
  bad.nalLengthByteCount = 5;
  EXPECT_EQ(errorText(bad.adaptAccessUnitPayload(unhex("0000000241aa"), videoPacket())),
            "malformedAccessUnit(\"invalid NAL length byte count 5\")");
}

TEST(AirPlayH264FrameAdapter, KeyframesParameterSetsAndFlags) {
  AirPlayH264FrameAdapter a;
  ASSERT_TRUE(a.applyConfigurationPayload(avcC(), Size{1170, 2532}));

  auto idr = a.adaptAccessUnitPayload(lengthPrefixed({unhex("6588aa")}), videoPacket());
  ASSERT_TRUE(idr);
  // The stored sets go in front of the key frame, so it can be decoded without anything sent
  // earlier.
  EXPECT_EQ(idr->packet.nalUnits, lengthPrefixed({kSPS, kPPS, unhex("6588aa")}));
  // Counts the units the sender sent, not the two that were prepended.
  EXPECT_EQ(idr->nalCount, 1);
  EXPECT_TRUE(idr->isKeyframe && idr->includesParameterSets && !idr->formatChanged);
  const auto& h = idr->packet.header;
  EXPECT_EQ(h.sequenceNumber, 1u);
  EXPECT_EQ(h.presentationTimestampMilliseconds, 1500u);
  // Bit 1 marks a key frame and bit 2 included parameter sets; the delta unit further down adds 4
  // for a changed format.
  EXPECT_EQ(h.flags.rawValue, 0x0003);
  EXPECT_EQ(std::make_tuple(h.width, h.height, h.nalByteCount),
            std::make_tuple(std::uint16_t{1170}, std::uint16_t{2532}, std::uint32_t(idr->packet.nalUnits.size())));

  // The header's IDR mark makes a key frame without an IDR slice.
  auto marked = a.adaptAccessUnitPayload(lengthPrefixed({unhex("41aa")}), videoPacket(true, std::nullopt));
  ASSERT_TRUE(marked);
  EXPECT_TRUE(marked->isKeyframe);
  EXPECT_EQ(marked->packet.header.sequenceNumber, 2u);
  EXPECT_NEAR(double(marked->packet.header.presentationTimestampMilliseconds),
              double(AirPlayFrameAdaptation::wallClockMilliseconds()), 5000);

  // A new in-band PPS on a delta unit; the same one again only counts as included.
  auto newPPS = a.adaptAccessUnitPayload(lengthPrefixed({unhex("68aa"), unhex("41bb")}), videoPacket());
  ASSERT_TRUE(newPPS);
  // 2 for the included set and 4 for the change, but no 1, since this is no key frame.
  EXPECT_EQ(newPPS->packet.header.flags.rawValue, 0x0006);
  EXPECT_EQ(a.ppsData, unhex("68aa"));
  auto samePPS = a.adaptAccessUnitPayload(lengthPrefixed({unhex("68aa"), unhex("41bb")}), videoPacket());
  EXPECT_EQ(samePPS->packet.header.flags.rawValue, 0x0002);

  // A key frame carrying its own sets gets them twice: prepended (already the new ones) and in place.
  auto inBand = a.adaptAccessUnitPayload(lengthPrefixed({unhex("67cc"), unhex("68dd"), unhex("65ee")}), videoPacket());
  EXPECT_EQ(inBand->packet.nalUnits,
            lengthPrefixed({unhex("67cc"), unhex("68dd"), unhex("67cc"), unhex("68dd"), unhex("65ee")}));
  // Three units were received although five are in the packet.
  EXPECT_EQ(inBand->nalCount, 3);

  // Before any configuration: no sets to prepend; the first in-band SPS changes the format.
  AirPlayH264FrameAdapter fresh;
  auto first = fresh.adaptAccessUnitPayload(lengthPrefixed({unhex("6588")}), videoPacket());
  EXPECT_EQ(first->packet.nalUnits, lengthPrefixed({unhex("6588")}));
  // Without a configuration the header carries the default width.
  EXPECT_EQ(first->packet.header.width, 390);
  EXPECT_EQ(fresh.adaptAccessUnitPayload(lengthPrefixed({unhex("67aa"), unhex("41")}), videoPacket())->formatChanged,
            true);
}

TEST(AirPlayH264FrameAdapter, AccessUnitSizeLimit) {
  AirPlayH264FrameAdapter a;
  // One unit of n bytes becomes n + 4 bytes with its length.
  Bytes exact(2097152 - 4, 0x41);
  auto ok = a.adaptAccessUnitPayload(lengthPrefixed({exact}), videoPacket());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->packet.nalUnits.size(), 2097152u);
  // The small SPS takes 2 + 4 bytes and this unit 2097143 + 4, which makes 2097153, one byte too
  // many.
  Bytes over(2097153 - 4 - 6, 0x41);
  auto tooBig = a.adaptAccessUnitPayload(lengthPrefixed({unhex("67aa"), over}), videoPacket());
  EXPECT_EQ(errorText(tooBig), "oversizedAccessUnit(2097153)");
  // Only the accepted unit took a number; the refused one leaves no gap in the sequence.
  EXPECT_EQ(a.sequenceNumber, 1u);
  EXPECT_EQ(a.spsData, unhex("67aa"));  // in-band sets stay replaced
}

TEST(AirPlayHEVCFrameAdapter, ConfigurationFormsAndBranches) {
  // The first array type is 0xA0, which is 0x20 with the top bit set, so the type must be masked
  // before it is compared.
  const Bytes record = hvcC(0xFF, {{0xA0, {kVPS}}, {0x21, {kHSPS}}, {0x22, {kHPPS}}});
  Bytes hvcCBox = unhex("0000002d 68766343");  // box size (not read) and "hvcC"
  hvcCBox.insert(hvcCBox.end(), record.begin(), record.end());
  Bytes sampleEntry(117, 0);  // an "hvc1" entry whose arrays start at 117
  sampleEntry[7] = '1', sampleEntry[4] = 'h', sampleEntry[5] = 'v', sampleEntry[6] = 'c';
  // Begins with an array of another type, 0x27, which has to be stepped over to reach the sets.
  Bytes entryArrays = hvcC(0xFF, {{0x27, {unhex("4e01aa")}}, {0x20, {kVPS}}, {0x21, {kHSPS}}, {0x22, {kHPPS}}});
  // Leaves out the 23-byte header, and with it the array count, so the arrays must be found by
  // their position alone.
  sampleEntry.insert(sampleEntry.end(), entryArrays.begin() + 23, entryArrays.end());
  // Holds the sets twice, once as bare arrays and once in a box, to show which form is tried
  // first: the box wins.
  Bytes entryWithBox = sampleEntry;
  entryWithBox.insert(entryWithBox.end(), hvcCBox.begin(), hvcCBox.end());
  // A record whose version is not 1 is refused at the start of the payload, and the search goes on
  // to the box behind it.
  Bytes versionZero = record;
  versionZero[0] = 0;
  versionZero.insert(versionZero.end(), hvcCBox.begin(), hvcCBox.end());

  struct Case {
    std::string name;
    Bytes payload;
    std::string branch;
    int lengthSize;
  };
  // Each form must give the same three sets, and the branch name shows which reading found them.
  // 0xFD ends in the bits 01 and so gives a length size of 2. In the last case the record claims
  // nine arrays but has three, which is accepted.
  for (const Case& c : std::vector<Case>{
           {"annex b", annexB({kVPS, kHSPS, kHPPS}), "annexB", 4},
           {"record", record, "hvcC-record-at-zero", 4},
           {"record size 2", hvcC(0xFD, {{0x20, {kVPS}}, {0x21, {kHSPS}}, {0x22, {kHPPS}}}), "hvcC-record-at-zero", 2},
           {"record after version 0", versionZero, "hvcC-box", 4},
           {"box", hvcCBox, "hvcC-box", 4},
           {"sample entry", sampleEntry, "hvc1-sample-entry", 4},
           {"sample entry with box", entryWithBox, "hvcC-box", 4},
           {"length-prefixed", lengthPrefixed({kVPS, kHSPS, kHPPS}), "length-prefixed-parameter-sets", 4},
           {"array count beyond arrays", hvcC(0xFF, {{0x20, {kVPS}}, {0x21, {kHSPS}}, {0x22, {kHPPS}}}, 9),
            "hvcC-record-at-zero", 4},
       }) {
    AirPlayHEVCFrameAdapter a;
    // The fraction is cut off, not rounded: 1179.9 becomes 1179.
    auto config = a.applyConfigurationPayload(c.payload, Size{1179.9, 2556});
    ASSERT_TRUE(config) << c.name << ": " << errorText(config);
    EXPECT_EQ(a.lastConfigurationBranch, c.branch) << c.name;
    EXPECT_EQ(config->nalLengthByteCount, c.lengthSize) << c.name;
    EXPECT_EQ(std::tie(config->vps, config->sps, config->pps), std::tie(kVPS, kHSPS, kHPPS)) << c.name;
    EXPECT_EQ(std::make_tuple(config->width, config->height, config->targetFPS), std::make_tuple(1179, 2556, 60));
    EXPECT_TRUE(config->isUsableForDecoding());
    EXPECT_TRUE(AirPlayHEVCFrameAdapter::payloadLooksLikeConfiguration(c.payload)) << c.name;
  }

  // First unit of a kind wins inside a record; the last one in Annex B.
  AirPlayHEVCFrameAdapter a;
  ASSERT_TRUE(a.applyConfigurationPayload(
      hvcC(0xFF, {{0x20, {kVPS, unhex("4001ff")}}, {0x21, {kHSPS}}, {0x22, {kHPPS}}}), std::nullopt));
  EXPECT_EQ(a.vpsData, kVPS);
  ASSERT_TRUE(a.applyConfigurationPayload(annexB({kVPS, unhex("4001ff"), kHSPS, kHPPS}), std::nullopt));
  EXPECT_EQ(a.vpsData, unhex("4001ff"));

  struct Failure {
    std::string name;
    Bytes payload;
  };
  // The second case holds all three sets, yet its extra empty array fails the whole record. The
  // third loses the last byte of its PPS, so that unit's length points past the end.
  for (const Failure& f : std::vector<Failure>{
           {"annex b without VPS", annexB({kHSPS, kHPPS})},
           {"an empty array", hvcC(0xFF, {{0x20, {kVPS}}, {0x21, {kHSPS}}, {0x22, {kHPPS}}, {0x27, {}}})},
           {"a unit running past the end", Bytes(record.begin(), record.end() - 1)},
       }) {
    AirPlayHEVCFrameAdapter b;
    EXPECT_EQ(
        errorText(b.applyConfigurationPayload(f.payload, std::nullopt)),
        "malformedConfiguration(\"missing HEVC VPS/SPS/PPS payloadBytes=" + std::to_string(f.payload.size()) + "\")")
        << f.name;
    EXPECT_EQ(b.lastConfigurationBranch, "none");
  }
  // The classifier looks at tags and stops at Annex B.
  EXPECT_TRUE(AirPlayHEVCFrameAdapter::payloadLooksLikeConfiguration(unhex("0000000541 68766343 00")));
  EXPECT_FALSE(AirPlayHEVCFrameAdapter::payloadLooksLikeConfiguration(annexB({kHSPS, kHPPS})));
  // The dimensions and all three sets are there, so the length size alone decides: 5 is too large,
  // and 0 below is too small.
  AirPlayHEVCConfigPayload unusable{0, 10, 10, 60, kVPS, kHSPS, kHPPS, 5};
  EXPECT_FALSE(unusable.isUsableForDecoding());
  unusable.nalLengthByteCount = 0;
  EXPECT_FALSE(unusable.isUsableForDecoding());
}

TEST(AirPlayHEVCFrameAdapter, AccessUnits) {
  AirPlayHEVCFrameAdapter a;
  // Random-access types 19 and 21 are key frames; 22 is not.
  for (auto [first, key] : std::vector<std::pair<std::string, bool>>{{"26", true}, {"2a", true}, {"2c", false}}) {
    AirPlayHEVCFrameAdapter b;
    EXPECT_EQ(b.adaptAccessUnitPayload(lengthPrefixed({unhex(first + "01aa")}), videoPacket())->isKeyframe, key);
  }
  // Sets two of the three by hand, so the missing VPS alone keeps the first key frame bare.
  a.spsData = kHSPS;
  a.ppsData = kHPPS;
  auto noVPS = a.adaptAccessUnitPayload(lengthPrefixed({unhex("2601aa")}), videoPacket());
  EXPECT_EQ(noVPS->packet.nalUnits, lengthPrefixed({unhex("2601aa")}));  // nothing prepended without all three
  a.vpsData = kVPS;
  auto key = a.adaptAccessUnitPayload(lengthPrefixed({unhex("2601bb")}), videoPacket());
  EXPECT_EQ(key->packet.nalUnits, lengthPrefixed({kVPS, kHSPS, kHPPS, unhex("2601bb")}));
  EXPECT_EQ(key->packet.header.sequenceNumber, 2u);
  auto sameVPS = a.adaptAccessUnitPayload(lengthPrefixed({kVPS, unhex("0201cc")}), videoPacket());
  EXPECT_TRUE(sameVPS->includesParameterSets);
  // A repeated set counts as included but not as a change; only different bytes, like the SPS
  // below, change the format.
  EXPECT_FALSE(sameVPS->formatChanged);
  auto newSPS = a.adaptAccessUnitPayload(lengthPrefixed({unhex("4201ff"), unhex("0201cc")}), videoPacket());
  EXPECT_TRUE(newSPS->formatChanged);
  // H.264 parameter-set types mean nothing here.
  auto h264Types = a.adaptAccessUnitPayload(lengthPrefixed({unhex("6701"), unhex("0201")}), videoPacket());
  EXPECT_FALSE(h264Types->includesParameterSets);
}

TEST(AirPlayMirrorCodecDecision, OptionFirstThenPayloadForm) {
  const Bytes hevcRecord = hvcC(0xFF, {{0x20, {kVPS}}, {0x21, {kHSPS}}, {0x22, {kHPPS}}});
  struct Case {
    int payloadType;
    std::uint16_t option;
    std::optional<Bytes> payload;
    AirPlayMirrorVideoCodec codec;
    std::string branch;
  };
  using C = AirPlayMirrorVideoCodec;
  // A known option decides even against the payload: 0x0116 gives H.264 although the payload is an
  // HEVC record. 0x5601 and 0x1E01 are 0x0156 and 0x011E with their bytes swapped. Only an option
  // that says nothing, here 0, lets the payload's form decide, and H.264 is the default when that
  // fails too.
  for (const Case& c : std::vector<Case>{
           {0, 0x011E, hevcRecord, C::unknown, "not-codec-configuration"},
           {1, 0x0116, hevcRecord, C::h264, "option-wire-h264-config"},
           {1, 0x011E, avcC(), C::hevc, "option-wire-hevc-config"},
           {1, 0x0156, std::nullopt, C::h264, "option-wire-h264-stop"},
           {1, 0x015E, std::nullopt, C::hevc, "option-wire-hevc-stop"},
           {1, 0x5601, std::nullopt, C::h264, "option-reversed-h264-compat"},
           {1, 0x1E01, std::nullopt, C::hevc, "option-reversed-hevc-compat"},
           {1, 0x0000, std::nullopt, C::h264, "default-h264"},
           {1, 0x0000, hevcRecord, C::hevc, "payload-hevc-signature"},
           {1, 0x0000, avcC(), C::h264, "payload-h264-signature"},
           {1, 0x0000, unhex("00112233"), C::h264, "default-h264"},
       }) {
    AirPlayMirrorPacket p = configPacket(c.option);
    // Replaces the 1 set by configPacket, since the first case needs a packet that is not a
    // configuration.
    p.payloadType = c.payloadType;
    std::optional<ByteSpan> payload;
    // Only a view of the bytes in the case, which stays alive for the whole loop body.
    if (c.payload) payload = ByteSpan(*c.payload);
    EXPECT_EQ(p.codecConfigurationVideoCodecDecision(payload), (AirPlayMirrorVideoCodecDecision{c.codec, c.branch}))
        << c.branch << " " << c.option;
  }
}

// The sender's real containers, made by ffmpeg: the adapted stream decodes
// frame for frame in ffprobe.
TEST(AirPlayFrameAdapters, FfmpegStreamsAdaptToDecodableAnnexB) {
  velmora::test::TempDir dir;
  for (std::string codec : {"h264", "hevc"}) {
    SCOPED_TRACE(codec);
    auto stream =
        velmora::test::makeVideoStream(dir.path(), {.codec = codec, .frames = 7, .keyframeInterval = 3}, codec);
    Bytes file;
    std::size_t keyframes = 0;
    // Generic, because the two adapters share these calls but no type. A fatal check inside leaves
    // only the lambda; the counts after it then fail as well.
    auto run = [&](auto& adapter, ByteSpan configuration) {
      ASSERT_TRUE(adapter.applyConfigurationPayload(configuration, Size{96, 64}));
      for (const auto& sample : stream.samples) {
        AirPlayMirrorPacket p = videoPacket(sample.keyframe, static_cast<std::uint64_t>(sample.ptsMilliseconds));
        auto unit = adapter.adaptAccessUnitPayload(sample.data, p);
        ASSERT_TRUE(unit) << errorText(unit);
        keyframes += unit->isKeyframe;
        // ffprobe reads a raw stream with start codes, so the four-byte lengths are converted
        // before the units are joined in one file.
        Bytes annexB = MirrorLengthPrefixedNALUnits::annexB(unit->packet.nalUnits);
        file.insert(file.end(), annexB.begin(), annexB.end());
      }
    };
    if (codec == "h264") {
      AirPlayH264FrameAdapter adapter;
      EXPECT_TRUE(AirPlayH264FrameAdapter::payloadLooksLikeConfiguration(stream.configurationRecord));
      run(adapter, stream.configurationRecord);
    } else {
      AirPlayHEVCFrameAdapter adapter;
      // HEVC goes in as the whole sample entry, so the box has to be found inside it; the bare
      // record is tried separately and must give the same SPS.
      EXPECT_TRUE(AirPlayHEVCFrameAdapter::payloadLooksLikeConfiguration(stream.sampleEntry));
      run(adapter, stream.sampleEntry);
      EXPECT_EQ(adapter.lastConfigurationBranch, "hvcC-box");
      AirPlayHEVCFrameAdapter fromRecord;
      ASSERT_TRUE(fromRecord.applyConfigurationPayload(stream.configurationRecord, std::nullopt));
      EXPECT_EQ(fromRecord.lastConfigurationBranch, "hvcC-record-at-zero");
      EXPECT_EQ(fromRecord.spsData, adapter.spsData);
    }
    // Seven frames with a key frame every three give frames 0, 3 and 6.
    EXPECT_EQ(keyframes, 3u);
    auto path = dir / (codec + ".annexb");
    velmora::test::writeFile(path, std::string(file.begin(), file.end()));
    EXPECT_EQ(velmora::test::ffprobeFrameCount(path, codec), 7);
  }
}
