/*
 * Checks the property list reader and writer against Python's plistlib, against each other and on
 * broken input. One sample value exists twice, as a PlistValue and as JSON; the peer script
 * converts between that JSON and property list bytes, so each direction is tested against an
 * independent implementation.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Platform/Storage/PlistValue.h"
#include "support/TestSupport.h"

using namespace velmora;
using velmora::test::python;
using velmora::test::runCommand;
using velmora::test::sourcePath;

namespace {

// The same value as our PlistValue and as the peer's JSON description.
PlistValue sample() {
  // Each entry needs its counterpart in kSampleDescription; changing only one of them breaks the
  // peer tests.
  PlistValue::Dictionary d;
  d["negative"] = PlistValue(-5);
  d["negativeLarge"] = PlistValue(-(1LL << 40));
  d["minimum"] = PlistValue(static_cast<long long>(INT64_MIN));
  d["maximum"] = PlistValue(static_cast<long long>(INT64_MAX));
  d["large"] = PlistValue(1LL << 40);
  // 200 fits in one byte but would come back as -56 if that byte were read as signed.
  d["byte"] = PlistValue(200);
  d["zero"] = PlistValue(0);
  d["real"] = PlistValue(1.5);
  // A whole-numbered real must stay a real and not turn into the integer 2.
  d["integralReal"] = PlistValue(2.0);
  d["text"] = PlistValue("h\xc3\xa9llo <&>");
  d["empty"] = PlistValue("");
  d["data"] = PlistValue(Bytes{0x00, 0xff, 0x10});
  d["date"] = PlistValue(PlistValue::Date{1577934245.0});
  d["list"] =
      PlistValue(PlistValue::Array{PlistValue(true), PlistValue(false), PlistValue(PlistValue::Array{PlistValue(1)})});
  d["nested"] = PlistValue(PlistValue::Dictionary{{"k", PlistValue("v")}});
  d["emptyDictionary"] = PlistValue(PlistValue::Dictionary{});
  return PlistValue(std::move(d));
}

// JSON has no types for data or dates and does not keep reals apart from integers reliably, so
// those values are wrapped in an object whose key names the type.
const char* kSampleDescription = R"({
  "negative": -5, "negativeLarge": -1099511627776,
  "minimum": -9223372036854775808, "maximum": 9223372036854775807,
  "large": 1099511627776, "byte": 200, "zero": 0,
  "real": {"$real": 1.5}, "integralReal": {"$real": 2.0},
  "text": "h\u00e9llo <&>", "empty": "",
  "data": {"$data": "00ff10"}, "date": {"$date": 1577934245.0},
  "list": [true, false, [1]], "nested": {"k": "v"}, "emptyDictionary": {}
})";

}  // namespace

TEST(Plist, BinaryWrittenByUsIsReadByPlistlibWithSignedIntegers) {
  Bytes binary = Plist::toBinary(sample());
  // The range below reads eight bytes, so a shorter result must stop the test first.
  ASSERT_GE(binary.size(), 8u);
  EXPECT_EQ(std::string(binary.begin(), binary.begin() + 8), "bplist00");
  auto r = runCommand({python(), sourcePath("tests/peers/plist_peer.py"), "decode"}, stringFromBytes(binary));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Comparing parsed JSON leaves key order and spacing out of the result.
  EXPECT_EQ(nlohmann::json::parse(r.out), nlohmann::json::parse(kSampleDescription));
}

TEST(Plist, BinaryAndXmlWrittenByPlistlibAreReadByUs) {
  for (const char* format : {"binary", "xml"}) {
    auto r = runCommand({python(), sourcePath("tests/peers/plist_peer.py"), "encode", format}, kSampleDescription);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto parsed = Plist::parse(bytesFromString(r.out));
    ASSERT_TRUE(parsed) << format << ": " << parsed.error();
    EXPECT_EQ(*parsed, sample()) << format;
  }
}

TEST(Plist, RoundTripsThroughOurOwnBinaryAndXmlForms) {
  // A mistake made alike in writing and reading would pass here; the peer tests above catch that.
  EXPECT_EQ(Plist::parse(Plist::toBinary(sample())).value(), sample());
  EXPECT_EQ(Plist::parse(bytesFromString(Plist::toXml(sample()))).value(), sample());
}

TEST(Plist, RejectsWhatIsNotAPropertyList) {
  EXPECT_FALSE(Plist::parse(Bytes{}));
  EXPECT_FALSE(Plist::parse(bytesFromString("hello")));
  EXPECT_FALSE(Plist::parse(bytesFromString("bplist00garbage")));
  Bytes truncated = Plist::toBinary(sample());
  // A binary property list keeps its trailer at the end, so cutting it in half removes what
  // locates the objects.
  truncated.resize(truncated.size() / 2);
  EXPECT_FALSE(Plist::parse(truncated));
}

TEST(PlistValue, TypedAccessorsAnswerOnlyForTheirType) {
  PlistValue v = sample();
  EXPECT_EQ(v.find("negative")->asInteger(), -5);
  EXPECT_FALSE(v.find("negative")->asBool());
  // asNumber also accepts an integer, but asInteger below does not accept a real, not even by
  // rounding.
  EXPECT_EQ(v.find("negative")->asNumber(), -5.0);
  EXPECT_EQ(v.find("real")->asNumber(), 1.5);
  EXPECT_FALSE(v.find("real")->asInteger());
  EXPECT_EQ(*v.find("text")->asString(), "h\xc3\xa9llo <&>");
  EXPECT_EQ(v.find("missing"), nullptr);
  // Looking up a key in something other than a dictionary gives null, as a missing key does.
  EXPECT_EQ(v.find("text")->find("x"), nullptr);
}
