/*
 * Checks the steps that turn a received audio datagram into AAC-ELD frames: parsing the RTP
 * header, decrypting the AES-CBC blocks while leaving the tail as it is, and splitting a payload
 * into access units. Hand-made bytes with known answers cover the edge cases, and tshark, openssl
 * and ffmpeg give independent results to compare with. The helpers build RTP headers and a capture
 * file for tshark, while the ffmpeg test receives its packets through a loopback socket.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <sstream>

#include "AirPlay/AirPlayAACEldPayload.h"
#include "AirPlay/AirPlayAudioCryptor.h"
#include "AirPlay/AirPlayAudioRTPPacket.h"
#include "AirPlay/AirPlayAudioSinkServer.h"
#include "AirPlay/AudioTestSupport.h"
#include "Platform/Crypto/SecureRandom.h"
#include "support/AdtsStream.h"
#include "support/TestSupport.h"

using namespace velmora;
using namespace velmora::test;

namespace {

// The 0xAB filler also lands in the extension length field, so a test that sets the extension bit
// and has room for that field must write bytes 14 and 15 itself. 0x60 is payload type 96 with the
// marker clear.
Bytes header(std::uint8_t byte0, std::size_t total) {
  Bytes d(total, 0xAB);
  d[0] = byte0;
  d[1] = 0x60;
  return d;
}

std::vector<std::string> splitFields(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::stringstream s(line);
  std::string item;
  while (std::getline(s, item, sep)) out.push_back(item);
  // getline reports no empty field after a final separator, so "a;b;" would give two fields
  // instead of three. An empty payload in the last column would then look like a missing one.
  if (!line.empty() && line.back() == sep) out.push_back("");
  return out;
}

void putU32LE(std::string& s, std::uint32_t v) {
  // The low byte goes first whatever the host's byte order, so 0xa1b2c3d4 is stored as d4 c3 b2
  // a1. A capture reader learns the file's byte order from that magic number.
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
void putU16LE(std::string& s, std::uint16_t v) {
  s.push_back(static_cast<char>(v));
  s.push_back(static_cast<char>(v >> 8));
}

// A classic pcap of raw IPv4/UDP datagrams from 127.0.0.1:5000 to 127.0.0.1:5004.
std::string pcapOf(const std::vector<Bytes>& datagrams) {
  std::string f;
  putU32LE(f, 0xa1b2c3d4);
  putU16LE(f, 2);
  putU16LE(f, 4);
  putU32LE(f, 0);
  putU32LE(f, 0);
  putU32LE(f, 65535);
  putU32LE(f, 101);  // LINKTYPE_RAW
  std::uint32_t seconds = 1;
  for (const auto& d : datagrams) {
    // The total length and the checksum start as zero. The length is filled in first because the
    // checksum covers it, and the checksum field must still be zero while the words are summed.
    Bytes ip{0x45, 0, 0, 0, 0, 0, 0x40, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1};
    std::size_t total = 20 + 8 + d.size();
    ip[2] = static_cast<std::uint8_t>(total >> 8);
    ip[3] = static_cast<std::uint8_t>(total);
    // The ten 16-bit words are added, carries are folded back into the low half and the result is
    // inverted. For a 17-byte datagram the total length is 45, the sum 0x1C340 folds to 0xC341,
    // and the stored checksum is 0x3CBE.
    std::uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += static_cast<std::uint32_t>(ip[i] << 8 | ip[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    ip[10] = static_cast<std::uint8_t>(~sum >> 8);
    ip[11] = static_cast<std::uint8_t>(~sum);
    // The UDP length covers its own 8-byte header but not the IP header. Ports 5000 and 5004 are
    // 0x1388 and 0x138C, and a zero checksum means none was computed, which IPv4 allows.
    std::size_t udpLength = 8 + d.size();
    Bytes udp{0x13, 0x88, 0x13, 0x8C, static_cast<std::uint8_t>(udpLength >> 8), static_cast<std::uint8_t>(udpLength),
              0,    0};
    putU32LE(f, seconds++);
    putU32LE(f, 0);
    // Captured and original length are equal, which tells the reader that the packet was not cut.
    putU32LE(f, static_cast<std::uint32_t>(total));
    putU32LE(f, static_cast<std::uint32_t>(total));
    f.append(ip.begin(), ip.end());
    f.append(udp.begin(), udp.end());
    f.append(d.begin(), d.end());
  }
  return f;
}

}  // namespace

TEST(AirPlayAudioRTPPacket, HeaderLengthFollowsCsrcsAndExtension) {
  struct Case {
    Bytes data;
    std::optional<long> headerLength;
  };
  // The extension adds 4 bytes of its own header plus its length in 32-bit words: 12 + 4 + 1 * 4 =
  // 20. With a length of 0 the header ends at 16.
  Bytes ext1 = header(0x90, 20);
  ext1[14] = 0;
  ext1[15] = 1;
  Bytes ext1Short = Bytes(ext1.begin(), ext1.begin() + 19);
  Bytes ext0 = header(0x90, 16);
  ext0[14] = 0;
  ext0[15] = 0;
  // Each CSRC adds 4 bytes, so 0x82 needs 12 + 2 * 4 = 20 and 19 is refused. A 15-byte packet with
  // the extension bit has no room for the extension's own header. The accepted packets end exactly
  // where their header does, so their payloads are empty.
  const Case cases[] = {
      {header(0x80, 12), 12},
      {header(0x80, 11), std::nullopt},
      {header(0x82, 19), std::nullopt},
      {header(0x82, 20), 20},
      {ext1, 20},
      {ext1Short, std::nullopt},
      {header(0x90, 15), std::nullopt},
      {ext0, 16},
      {header(0x40, 12), 12},
  };
  for (const auto& c : cases) {
    auto packet = AirPlayAudioRTPPacket::fromData(c.data);
    ASSERT_EQ(packet.has_value(), c.headerLength.has_value()) << hexOf(c.data);
    if (!packet) continue;
    EXPECT_EQ(packet->headerLength, *c.headerLength) << hexOf(c.data);
    EXPECT_EQ(packet->payload.size(), c.data.size() - static_cast<std::size_t>(*c.headerLength));
  }
  // Version 1 is parsed and reported, not refused, so a caller that insists on version 2 has to
  // check the field.
  auto v1 = AirPlayAudioRTPPacket::fromData(header(0x40, 12));
  EXPECT_EQ(v1->version, 1);
  EXPECT_TRUE(v1->payload.empty());
}

TEST(AirPlayAudioRTPPacket, DescriptionReadsTheFixedHeaderOnly) {
  EXPECT_EQ(AirPlayAudioSinkServer::rtpDescription(std::nullopt), "rtp=too-short");
  Bytes eleven(11, 0x80);
  EXPECT_EQ(AirPlayAudioSinkServer::rtpDescription(ByteSpan(eleven)), "rtp=too-short");
  // The first byte also sets the extension bit, yet the packet was built with an empty payload.
  // The text must come out without a look at the CSRCs or the extension.
  Bytes p = audio::rtpPacket(0xBEEF, 0xFFFFFFFE, Bytes{}, 0x9F, 0xE0);  // marker set, PT 96, 15 CSRCs claimed
  EXPECT_EQ(AirPlayAudioSinkServer::rtpDescription(ByteSpan(p)), "rtpPayloadType=96 seq=48879 timestamp=4294967294");
}

// tshark's RTP dissector reads the same fields and payload from crafted packets.
TEST(AirPlayAudioRTPPacket, AgreesWithTsharksDissector) {
  if (!programAvailable("tshark")) VELMORA_SKIP_UNLESS_CI() << "tshark missing";
  std::vector<Bytes> datagrams;
  datagrams.push_back(audio::rtpPacket(1, 1000, unhex("8111223344")));
  datagrams.push_back(audio::rtpPacket(65535, 0xFFFFFFFF, unhex("00"), 0x80, 0xE0));  // marker
  // The packet is made with an empty payload, and the two CSRC entries that 0x82 promises are
  // appended before the real payload. The header is then 20 bytes long and a1a2a3 is the payload.
  Bytes csrc = audio::rtpPacket(7, 480, unhex(""), 0x82);
  Bytes csrcList = unhex("0000000100000002");
  csrc.insert(csrc.end(), csrcList.begin(), csrcList.end());
  Bytes tail = unhex("a1a2a3");
  csrc.insert(csrc.end(), tail.begin(), tail.end());
  datagrams.push_back(csrc);
  // 0x91 sets the extension bit and one CSRC, so the header is 12 + 4 + 4 + 4 = 24 bytes and just
  // cafe is left as payload.
  Bytes ext = audio::rtpPacket(8, 960, unhex(""), 0x91);
  Bytes extBody = unhex("00000001"
                        "bede0001"
                        "11223344"
                        "cafe");  // one CSRC, profile, length 1, data, payload
  ext.insert(ext.end(), extBody.begin(), extBody.end());
  datagrams.push_back(ext);

  TempDir dir;
  writeFile(dir / "rtp.pcap", pcapOf(datagrams));
  // The port rule makes tshark read UDP port 5004 as RTP. The order of the field options fixes the
  // column order that the checks below index by number.
  auto r = runCommand({"tshark",
                       "-r",
                       (dir / "rtp.pcap").string(),
                       "-d",
                       "udp.port==5004,rtp",
                       "-T",
                       "fields",
                       "-E",
                       "separator=;",
                       "-e",
                       "rtp.version",
                       "-e",
                       "rtp.p_type",
                       "-e",
                       "rtp.marker",
                       "-e",
                       "rtp.seq",
                       "-e",
                       "rtp.timestamp",
                       "-e",
                       "rtp.ssrc",
                       "-e",
                       "rtp.payload"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::stringstream lines(r.out);
  std::string line;
  std::size_t index = 0;
  while (std::getline(lines, line)) {
    // Guards the index into the datagrams in case tshark prints more lines than packets; the check
    // after the loop catches fewer.
    ASSERT_LT(index, datagrams.size());
    auto f = splitFields(line, ';');
    ASSERT_GE(f.size(), 7u) << line;
    auto packet = AirPlayAudioRTPPacket::fromData(datagrams[index]);
    ASSERT_TRUE(packet);
    EXPECT_EQ(std::stoul(f[0]), packet->version);
    EXPECT_EQ(std::stoul(f[1]), packet->payloadType);
    // The marker may be printed as a number or as a word, so both forms are accepted.
    EXPECT_EQ(f[2] == "1" || f[2] == "True", packet->marker) << line;
    EXPECT_EQ(std::stoul(f[3]), packet->sequenceNumber);
    EXPECT_EQ(std::stoul(f[4]), packet->timestamp);
    EXPECT_EQ(std::stoul(f[5], nullptr, 16), packet->ssrc);
    std::string payload = f[6];
    // The payload column may have colons between its bytes, while hexOf writes none.
    std::erase(payload, ':');
    EXPECT_EQ(payload, hexOf(packet->payload)) << line;
    ++index;
  }
  EXPECT_EQ(index, datagrams.size());
}

TEST(AirPlayAudioCryptor, DecryptsNistCbcVectors) {
  // SP 800-38A F.2.2, CBC-AES128.Decrypt.
  Bytes key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
  Bytes iv = unhex("000102030405060708090a0b0c0d0e0f");
  // Four blocks are used because each block after the first depends on the ciphertext before it,
  // which a single block would not test.
  Bytes cipher = unhex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
                       "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");
  Bytes plain = unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  EXPECT_EQ(hexOf(*AirPlayAudioCryptor::decryptCBCPayload(cipher, key, iv)), hexOf(plain));
}

// openssl's CBC decryption of the whole blocks, with the clear tail appended.
TEST(AirPlayAudioCryptor, MatchesOpensslWithTheClearTail) {
  TempDir dir;
  // 16 and 160 are whole blocks without a tail, 33 leaves one clear byte, 47 the longest possible
  // tail of 15, and 1001 = 62 * 16 + 9.
  for (std::size_t length : {16u, 33u, 47u, 160u, 1001u}) {
    Bytes payload = SecureRandom::bytes(length);
    Bytes key = SecureRandom::bytes(16);
    Bytes iv = SecureRandom::bytes(16);
    std::size_t aligned = length / 16 * 16;
    writeFile(dir / "in.bin", std::string(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(aligned)));
    // The input is random and not real ciphertext, so its last block has no valid padding. Padding
    // must be off for openssl to accept it and return all the bytes, and that in turn requires
    // whole blocks as input.
    auto r = runCommand({"openssl", "enc", "-d", "-aes-128-cbc", "-nopad", "-K", hexOf(key), "-iv", hexOf(iv), "-in",
                         (dir / "in.bin").string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::string expected = r.out + std::string(payload.begin() + static_cast<std::ptrdiff_t>(aligned), payload.end());
    auto ours = AirPlayAudioCryptor::decryptCBCPayload(payload, key, iv);
    ASSERT_TRUE(ours);
    EXPECT_EQ(std::string(ours->begin(), ours->end()), expected) << length;
  }
}

TEST(AirPlayAudioCryptor, ShortPayloadsAndBadKeyMaterial) {
  Bytes fifteen = unhex("0102030405060708090a0b0c0d0e0f");
  // Fewer than 16 bytes hold no whole block, so the payload comes back unchanged.
  EXPECT_EQ(*AirPlayAudioCryptor::decryptCBCPayload(fifteen, Bytes(16), Bytes(16)), fifteen);
  EXPECT_TRUE(AirPlayAudioCryptor::decryptCBCPayload({}, Bytes(16), Bytes(16))->empty());
  // Key and IV are both wrong and the payload is too short to decrypt, yet the key is reported.
  // Lengths are therefore checked before the short-payload case, and the key before the IV.
  auto badKey = AirPlayAudioCryptor::decryptCBCPayload(fifteen, Bytes(15), Bytes(3));
  ASSERT_FALSE(badKey);
  EXPECT_EQ(badKey.error(), AirPlayAudioPlaybackError::invalidAESKeyLength(15));
  EXPECT_EQ(badKey.error().description(), "AES key length 15 is invalid");
  auto badIV = AirPlayAudioCryptor::decryptCBCPayload(fifteen, Bytes(16), Bytes(17));
  ASSERT_FALSE(badIV);
  EXPECT_EQ(badIV.error().description(), "AES IV length 17 is invalid");
}

TEST(AirPlayAACEldPayload, NormalisesEveryPayloadShape) {
  struct Case {
    // The rows hold bare pointers, so the string built for the last row has to outlive the loop
    // that reads them.
    const char* payload;
    std::vector<const char*> frames;
  };
  // 0x020f is 527 bits. 32 headers of 16 bits take 512, and the 15 bits left over must neither
  // count as a header nor move the start of the data.
  std::string manyHeaders = "020f";  // 32 AU headers of size 1, then 32 data bytes
  std::string manyData;
  for (int i = 0; i < 32; ++i) {
    manyHeaders += "0008";
    manyData += "5a";
  }
  // 0x0210 is 528 bits, exactly 33 headers. That is one above the accepted number, and the whole
  // payload is dropped instead of being cut to 32 units.
  std::string tooMany = "0210";
  for (int i = 0; i < 33; ++i) tooMany += "0008";
  for (int i = 0; i < 33; ++i) tooMany += "5a";
  std::string allowed = manyHeaders + manyData;

  // A packed payload starts with the length of its headers in bits, and each 16-bit header holds
  // the unit size in its upper 13 bits. In the row before the last, 0x0020 means two headers,
  // 0x0010 >> 3 = 2 and 0x0018 >> 3 = 3. The data split into 8d11, which already has a start byte,
  // and 223344, which gets 8c in front. In the row above it the sizes 3 and 5 need 8 bytes but 7
  // are there, so the first unit alone is kept.
  const Case cases[] = {
      {"", {}},
      {"00683400", {}},
      {"0068340000", {}},                     // not the marker: truncated AU headers
      {"8d0102", {"8d0102"}},                  // a whole unit, no prefix
      {"008c01", {"8c01"}},                    // sync byte removed
      {"20aabb", {"8c20aabb"}},                // 0x20 unit gets the prefix
      {"00100018112233", {"8c112233"}},        // one AU header of size 3
      {"001000001122", {}},                    // an AU header of size 0
      {"00200018002811223344556677", {"8c112233"}},  // second unit runs past the end
      {"0020001000188d11223344", {"8d11", "8c223344"}},
      {tooMany.c_str(), {}},
  };
  for (const auto& c : cases) {
    std::string hex = c.payload;
    auto frames = AirPlayAACEldPayload::normalizedFrames(unhex(hex), 8);
    std::vector<std::string> got;
    for (const auto& f : frames) got.push_back(hexOf(f));
    std::vector<std::string> want(c.frames.begin(), c.frames.end());
    EXPECT_EQ(got, want) << hex;
  }
  // The largest accepted packet is checked apart from the table, by its count and its first unit.
  // 5a is no start byte, so each one-byte unit grows to two.
  auto frames = AirPlayAACEldPayload::normalizedFrames(unhex(allowed), 8);
  ASSERT_EQ(frames.size(), 32u);
  EXPECT_EQ(hexOf(frames[0]), "8c5a");
  EXPECT_EQ(hexOf(dropFirstData(unhex("aabbcc"))), "bbcc");
  EXPECT_TRUE(dropFirstData({}).empty());
}

// ffmpeg's RTP muxer packs several AAC access units per packet behind
// RFC 3640 AU headers; the normaliser gives back exactly the units that the
// same encoder writes to an ADTS stream.
TEST(AirPlayAACEldPayload, ReadsFfmpegsRfc3640Packets) {
  if (!programAvailable("ffmpeg")) VELMORA_SKIP_UNLESS_CI() << "ffmpeg missing";
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  // Nobody reads the socket until ffmpeg has finished, so the whole stream has to fit in the
  // receive queue; 8 MiB is asked for.
  int big = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  // The port was left at zero for bind, so the system picked a free one, which is read back here
  // for ffmpeg's URL. The socket has to be bound before ffmpeg sends, or the first packets would
  // be lost.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  const std::vector<std::string> input{"ffmpeg",    "-hide_banner",
                                       "-loglevel", "error",
                                       "-f",        "lavfi",
                                       "-i",        "sine=frequency=1000:duration=1:sample_rate=44100",
                                       "-ac",       "2",
                                       "-c:a",      "aac",
                                       "-b:a",      "128k"};
  // Both runs share the input and encoder settings and differ in the output alone, so their access
  // units can be compared one to one.
  auto withOutput = [&](std::vector<std::string> tail) {
    auto args = input;
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
  };
  auto rtp = runCommand(withOutput({"-f", "rtp", "rtp://127.0.0.1:" + port + "?pkt_size=1400"}));
  ASSERT_EQ(rtp.exitCode, 0) << rtp.err;
  auto adts = runCommand(withOutput({"-f", "adts", "pipe:1"}));
  ASSERT_EQ(adts.exitCode, 0) << adts.err;
  auto expected = adtsUnits(adts.out);
  // One second at 44100 Hz is about 43 frames of 1024 samples, so 40 or fewer would mean that the
  // reference stream is cut short.
  ASSERT_GT(expected.size(), 40u);

  std::vector<Bytes> units;
  std::size_t packets = 0, aggregated = 0;
  std::optional<std::uint16_t> lastSeq;
  Bytes buffer(65536);
  for (;;) {
    // The sender has already exited, so an empty queue means the end of the stream. A blocking
    // read would hang here.
    ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n <= 0) break;
    auto packet = AirPlayAudioRTPPacket::fromData(ByteSpan(buffer.data(), static_cast<std::size_t>(n)));
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->version, 2);
    EXPECT_EQ(packet->payloadType, 97);
    if (lastSeq) {
      // The cast makes the expected number wrap from 65535 to 0, as RTP sequence numbers do. A gap
      // would mean a lost packet, which would also shift the unit comparison below.
      EXPECT_EQ(packet->sequenceNumber, static_cast<std::uint16_t>(*lastSeq + 1));
    }
    lastSeq = packet->sequenceNumber;
    auto frames = AirPlayAACEldPayload::normalizedFrames(packet->payload, 8);
    ++packets;
    if (frames.size() > 1) ++aggregated;
    for (auto& f : frames) units.push_back(std::move(f));
  }
  close(fd);
  ASSERT_GT(packets, 5u);
  // At least one packet must hold several units, or the splitting by headers would not have been
  // exercised.
  EXPECT_GT(aggregated, 0u);
  // The muxer keeps its last, unfilled packet to itself at the end of the stream.
  ASSERT_LE(units.size(), expected.size());
  // At most five units may be missing. The comparison runs from the first unit by index, so they
  // may be missing at the end but not in the middle.
  ASSERT_GE(units.size() + 5, expected.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    Bytes want = expected[i];
    // ADTS units come without the sync byte that the normaliser puts in front of units lacking a
    // start byte, so the expected bytes get it under the same condition.
    if (!AirPlayAACEldPayload::isFrameStartByte(want.front())) want.insert(want.begin(), 0x8C);
    EXPECT_EQ(hexOf(units[i]), hexOf(want)) << "unit " << i;
  }
}
