// The receiver session's small parts: the stream-key source, the readings
// of SETUP values, the pixel diagnostics and the audio snapshot throttle.
#include <gtest/gtest.h>

#include "AirPlay/AirPlayFramePixelDiagnostics.h"
#include "AirPlay/AirPlayPairVerifiedStreamKeySource.h"
#include "AirPlay/AirPlayStreamConnectionID.h"
#include "AirPlay/ReceiverSessionHarness.h"
#include "Platform/Crypto/AesCtr.h"

using namespace velmora;
using namespace velmora::test;
using Manager = AirPlayScreenStreamManager;

// The refusals are checked from the least material to the most: no verified secret, then a key of
// the wrong length, then no key at all. The methods named for an unavailable reason return text
// when the key cannot be used and nullopt when it can.
TEST(AirPlayPairVerifiedStreamKeySource, RefusesWithoutAVerifiedPairingOrABareKey) {
  AirPlayPairVerifiedStreamKeySource source;
  const std::string pairing = "stream keys require a verified pairing";
  EXPECT_EQ(source.streamKeyUnavailableReason("t"), pairing);
  // Key and IV both have their proper 16 bytes here, so the missing secret alone causes the
  // refusal, and the source must answer afterwards as if nothing had arrived.
  EXPECT_EQ(source.receiveKeyMaterial(Bytes(16, 1), Bytes(16, 2), 0, std::nullopt), pairing);
  EXPECT_EQ(source.streamKeyUnavailableReason("t"), pairing);
  EXPECT_EQ(source.videoKeyUnavailableReason("t"), pairing);
  EXPECT_EQ(source.audioKeyUnavailableReason("t"), pairing);
  EXPECT_FALSE(source.audioKey());

  // A key wrapped for a protection scheme arrives longer than 16 bytes.
  auto reason = source.receiveKeyMaterial(Bytes(72, 1), Bytes(16, 2), 32, Bytes(32, 9));
  ASSERT_TRUE(reason);
  EXPECT_NE(reason->find("72"), std::string::npos) << *reason;
  EXPECT_NE(reason->find("et=32"), std::string::npos) << *reason;
  EXPECT_EQ(source.receiveKeyMaterial(std::nullopt, Bytes(16, 2), 0, Bytes(32, 9)),
            "stream keys require an ekey in SETUP");

  // An IV of the wrong length does not refuse the material as a whole. Only the audio key depends
  // on it, while video still waits for its connection identifier.
  EXPECT_EQ(source.receiveKeyMaterial(Bytes(16, 1), Bytes(8, 2), 0, Bytes(32, 9)), std::nullopt);
  EXPECT_EQ(source.streamKeyUnavailableReason("t"), std::nullopt);
  EXPECT_EQ(source.audioKeyUnavailableReason("t"), "eiv of 8 bytes is not a 16-byte IV");
  EXPECT_EQ(source.videoKeyUnavailableReason("t"), "mirror stream keys require a stream connection identifier");
  Bytes payload(20, 0);
  // A returned value is the reason for failure, so true here means that the payload was not
  // decrypted.
  EXPECT_TRUE(source.decryptVideoPayload(payload));
}

TEST(AirPlayPairVerifiedStreamKeySource, KeysFollowTheSchemeAndEachMirrorConnectionStartsItsKeystreamAfresh) {
  Bytes ekey(16), eiv(16), secret(32);
  // The three inputs hold separate byte ranges, 0x00 to 0x0F, 0xA0 to 0xAF and 0x40 to 0x5F, so
  // exchanging one for another in a derivation changes the result.
  for (int i = 0; i < 16; ++i) ekey[i] = static_cast<std::uint8_t>(i), eiv[i] = static_cast<std::uint8_t>(0xA0 + i);
  for (int i = 0; i < 32; ++i) secret[i] = static_cast<std::uint8_t>(0x40 + i);
  AirPlayPairVerifiedStreamKeySource source;
  source.receiveKeyMaterial(ekey, eiv, 0, secret);
  source.receiveStreamConnectionID("12345", secret);
  ASSERT_EQ(source.videoKeyUnavailableReason("t"), std::nullopt);

  // The session key serves twice: as it stands it is the audio key, and below it is the input from
  // which the video key and IV are derived.
  Bytes k = AirPlayPairVerifiedStreamKeySource::sessionKey(ekey, secret);
  auto audio = source.audioKey();
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->key, k);
  EXPECT_EQ(audio->iv, eiv);

  // The sender's side: one AES-128-CTR keystream over the payloads in order.
  Bytes key = AirPlayPairVerifiedStreamKeySource::videoKeyMaterial("AirPlayStreamKey", "12345", k);
  Bytes iv = AirPlayPairVerifiedStreamKeySource::videoKeyMaterial("AirPlayStreamIV", "12345", k);
  // The split at 37 falls inside an AES block: two blocks of 16 bytes and 5 more. The second
  // payload therefore decrypts only if the keystream goes on from byte 5 of the third block,
  // neither restarting nor skipping to a block boundary.
  Bytes plain(37 + 50);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 13);
  auto sender = AesCtr::create(key, iv);
  ASSERT_TRUE(sender);
  Bytes wire = sender->process(plain);
  Bytes first(wire.begin(), wire.begin() + 37), second(wire.begin() + 37, wire.end());
  for (int connection = 0; connection < 2; ++connection) {
    // The second pass decrypts the same bytes again, which works only if the keystream returns to
    // its start. Without this call it would go on from byte 87.
    source.beginMirrorConnection();
    Bytes a = first, b = second;
    ASSERT_EQ(source.decryptVideoPayload(a), std::nullopt);
    ASSERT_EQ(source.decryptVideoPayload(b), std::nullopt);
    EXPECT_EQ(a, Bytes(plain.begin(), plain.begin() + 37)) << connection;
    EXPECT_EQ(b, Bytes(plain.begin() + 37, plain.end())) << connection;
  }

  // Refused material, without the secret or without a bare key, leaves the
  // keys and the running keystream as they were.
  Bytes third(wire.begin(), wire.begin() + 37);
  // One payload is decrypted before the refusals and the next after them, so a refusal that reset
  // or replaced the cipher would spoil the fourth payload.
  source.beginMirrorConnection();
  ASSERT_EQ(source.decryptVideoPayload(third), std::nullopt);
  EXPECT_TRUE(source.receiveKeyMaterial(Bytes(16, 0x55), Bytes(16, 0x66), 0, std::nullopt));
  EXPECT_TRUE(source.receiveKeyMaterial(Bytes(72, 0x55), Bytes(16, 0x66), 32, secret));
  Bytes fourth(wire.begin() + 37, wire.end());
  ASSERT_EQ(source.decryptVideoPayload(fourth), std::nullopt);
  EXPECT_EQ(fourth, Bytes(plain.begin() + 37, plain.end()));
  ASSERT_TRUE(source.audioKey());
  EXPECT_EQ(source.audioKey()->key, k);
  EXPECT_EQ(source.audioKey()->iv, eiv);

  // A connection without the verified secret takes the keys away; so does clear().
  source.receiveStreamConnectionID("12345", std::nullopt);
  EXPECT_EQ(source.videoKeyUnavailableReason("t"), "stream keys require a verified pairing");
  // The keys are loaded again so that the audio key has to be removed by clear() itself.
  source.receiveKeyMaterial(ekey, eiv, 0, secret);
  source.clear();
  EXPECT_FALSE(source.audioKey());
}

TEST(AirPlayReceiverSessionReadings, SetupValuesReadAsTheRulesSay) {
  using namespace AirPlayStreamConnectionID;
  struct Case {
    PlistValue value;
    std::optional<std::string> connectionID;
    std::optional<std::int64_t> integer;
  };
  // Negative numbers become identifiers as unsigned 64-bit values, so -1 gives 2^64 - 1. Numeric
  // text loses spaces, plus sign and leading zeros, but digits too large for 64 bits stay as text.
  // Fractions are cut towards zero: -2.5 becomes -2, then 2^64 - 2. Text never reads as an integer
  // here, even when it is numeric.
  const std::vector<Case> cases = {
      {PlistValue(-1), "18446744073709551615", -1},
      {PlistValue(" +0042 "), "42", std::nullopt},
      {PlistValue("-2"), "18446744073709551614", std::nullopt},
      {PlistValue("-0"), "0", std::nullopt},
      {PlistValue("abc"), "abc", std::nullopt},
      {PlistValue(" \n "), std::nullopt, std::nullopt},
      {PlistValue("99999999999999999999"), "99999999999999999999", std::nullopt},
      {PlistValue(110.7), "110", 110},
      {PlistValue(-2.5), "18446744073709551614", -2},
      {PlistValue(1e300), std::nullopt, std::nullopt},
      {PlistValue(true), "1", 1},
      {PlistValue(Bytes{1}), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Plist::toXml(c.value));
    EXPECT_EQ(normalizedString(&c.value), c.connectionID);
    EXPECT_EQ(Manager::integerValue(&c.value), c.integer);
  }
  EXPECT_EQ(Manager::boolValue(nullptr), std::nullopt);
  PlistValue zero(0.0), text("yes");
  EXPECT_EQ(Manager::boolValue(&zero), false);
  EXPECT_EQ(Manager::boolValue(&text), std::nullopt);
  // The sign counts among the ten characters and takes one of the four places in the prefix.
  EXPECT_EQ(diagnosticPreview(std::string("-123456789")), "digits=10 prefix=-123 suffix=6789 signed=true");
  EXPECT_EQ(diagnosticPreview(std::nullopt), "nil");
}

TEST(AirPlayReceiverSessionReadings, EdgeMatchAndPixelBands) {
  using Size = AirPlayMirrorPacket::Size;
  EXPECT_FALSE(AirPlayReceiverVideoStream::matchesAdvertisedEdge(Size{1170, 2532}, 2560, 1440));
  // One matching side is enough, and it may be either: here the height equals 1440, in the next
  // case the rounded width does.
  EXPECT_TRUE(AirPlayReceiverVideoStream::matchesAdvertisedEdge(Size{900, 1440}, 2560, 1440));
  EXPECT_TRUE(AirPlayReceiverVideoStream::matchesAdvertisedEdge(Size{1439.5, 3000}, 2560,
                                                                1440));  // halves round away from zero
  EXPECT_FALSE(AirPlayReceiverVideoStream::matchesAdvertisedEdge(std::nullopt, 2560, 1440));
  EXPECT_EQ(AirPlayReceiverVideoStream::dimensionText(Size{1170.5, 2532.4}), "1171x2532");

  // The trailing space in the expected texts ends the number, so "bandHeight=8 " cannot match 80.
  // For the largest image, 96 / 4 = 24 rows times 1170 / 18 = 65 columns gives 1560 samples; at
  // 10x100 all 8 * 10 pixels of the band are read.
  struct Band {
    int width, height;
    std::string bandHeight, samples;
  };
  // 1170x2532: bands of 96 rows sampled every 4th row and every 18th column.
  for (const auto& c : std::vector<Band>{{1, 1, "bandHeight=1 ", "samples=1 "},
                                         {10, 100, "bandHeight=8 ", "samples=80 "},
                                         {1170, 2532, "bandHeight=96 ", "samples=1560 "}}) {
    QImage image(c.width, c.height, QImage::Format_ARGB32);
    image.fill(Qt::black);
    MirrorH264AccessUnitHeader header;
    std::string text = AirPlayFramePixelDiagnostics::describe(image, header, QSizeF(c.width, c.height), "full-extent");
    EXPECT_NE(text.find(c.bandHeight), std::string::npos) << text;
    EXPECT_NE(text.find("row0={" + c.samples + "avgLuma=0.000 darkRatio=1.000 avgAlpha=1.000}"), std::string::npos)
        << text;
  }
  EXPECT_EQ(AirPlayFramePixelDiagnostics::describe(QImage(), {}, {}, "x"),
            "branch=invalid-image-size width=0 height=0");

  // The bands read as premultiplied RGBA whatever the frame's format; the
  // top, middle and bottom bands each see their own colour.
  struct Colours {
    QImage::Format format;
    QRgb top, middle, bottom;
    std::string expected;
  };
  // Luma weighs red, green and blue by about 0.213, 0.715 and 0.072, so pure blue counts as dark
  // and pure red does not. White at alpha 0x80 premultiplies to 128 / 255 = 0.502. Fully
  // transparent white has luma 0 yet is not counted as dark.
  for (const auto& c : std::vector<Colours>{
           {QImage::Format_RGB32, 0xFFFF0000, 0xFF00FF00, 0xFF0000FF,
            "row0={samples=1560 avgLuma=0.213 darkRatio=0.000 avgAlpha=1.000} "
            "center={samples=1560 avgLuma=0.715 darkRatio=0.000 avgAlpha=1.000} "
            "rowLast={samples=1560 avgLuma=0.072 darkRatio=1.000 avgAlpha=1.000}"},
           {QImage::Format_ARGB32, 0x80FFFFFF, 0xFF101010, 0x00FFFFFF,
            "row0={samples=1560 avgLuma=0.502 darkRatio=0.000 avgAlpha=0.502} "
            "center={samples=1560 avgLuma=0.063 darkRatio=1.000 avgAlpha=1.000} "
            "rowLast={samples=1560 avgLuma=0.000 darkRatio=0.000 avgAlpha=0.000}"},
       }) {
    QImage image(1170, 2532, c.format);
    // The outer colours fill exactly one band each, rows 0 to 95 and 2436 to 2531, so a misplaced
    // band would mix in the middle colour and shift its averages.
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x)
        image.setPixel(x, y, y < 96 ? c.top : y >= image.height() - 96 ? c.bottom : c.middle);
    std::string text = AirPlayFramePixelDiagnostics::describe(image, {}, QSizeF(1170, 2532), "full-extent");
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
  }
}
