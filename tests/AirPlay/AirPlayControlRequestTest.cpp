/*
 * Tests the parser for AirPlay control requests, the views of a request's path, its log form, and
 * the serializer for replies. Parsing has three outcomes: an error for malformed input, success
 * without a request when more bytes are needed, and a request together with the number of bytes it
 * used. A caller drops that many bytes and parses the rest, which is how pipelined requests are
 * separated. The reply tests compare exact wire text, including headers the serializer adds by
 * itself.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "AirPlay/AirPlayControlRequest.h"
#include "AirPlay/AirPlayControlResponse.h"
#include "support/TestSupport.h"

using namespace velmora;
using ParseError = AirPlayControlRequest::ParseError;

namespace {

auto parse(std::string_view text) { return AirPlayControlRequest::parse(bytesFromString(text)); }

// Falls back to an empty request when parsing fails, so the test records a failure instead of
// dereferencing an empty result.
AirPlayControlRequest parsedRequest(std::string_view text) {
  auto result = parse(text);
  EXPECT_TRUE(result.has_value() && result->has_value()) << text;
  return result.has_value() && result->has_value() ? (*result)->request : AirPlayControlRequest{};
}

// Bypasses the parser, so paths containing spaces can be tested although a start line would split
// them.
AirPlayControlRequest withPath(std::string path) {
  AirPlayControlRequest request;
  request.path = std::move(path);
  return request;
}

}  // namespace

TEST(AirPlayControlRequest, IncompleteInputYieldsNothing) {
  // In turn: no bytes, headers without the closing blank line, a blank line cut one byte short,
  // and a body with 4 of its 5 bytes.
  for (std::string_view text :
       {"", "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n", "\r\n\r", "POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcd"}) {
    auto result = parse(text);
    // Incomplete is not an error: the call has to succeed and hold no request, so the connection
    // keeps reading.
    ASSERT_TRUE(result.has_value()) << text;
    EXPECT_FALSE(result->has_value()) << text;
  }
}

TEST(AirPlayControlRequest, MalformedHeaderBlocksFail) {
  struct Case {
    std::string text;
    ParseError error;
  };
  // Each error carries the offending text. 9223372036854775808 is one more than a signed 64-bit
  // integer holds, so it counts as unreadable; 1048577 is readable but one over the limit and gets
  // its own error. That last case also shows that the length header is found whatever its case.
  const Case cases[] = {
      {"\r\n\r\n", ParseError::malformedStartLine("")},
      {"\xff\xfe / RTSP/1.0\r\n\r\n", ParseError::malformedStartLine("headers are not UTF-8")},
      {"OPTIONS /path\r\n\r\n", ParseError::malformedStartLine("OPTIONS /path")},
      {"GET / RTSP/1.0\r\nNoColon\r\n\r\n", ParseError::malformedHeader("NoColon")},
      {"GET / RTSP/1.0\r\n \t: value\r\n\r\n", ParseError::malformedHeader(" \t: value")},
      {"GET / RTSP/1.0\r\nContent-Length: 12a\r\n\r\n", ParseError::invalidContentLength("12a")},
      {"GET / RTSP/1.0\r\nContent-Length: 0x10\r\n\r\n", ParseError::invalidContentLength("0x10")},
      {"GET / RTSP/1.0\r\nContent-Length: +\r\n\r\n", ParseError::invalidContentLength("+")},
      {"GET / RTSP/1.0\r\nContent-Length:\r\n\r\n", ParseError::invalidContentLength("")},
      {"GET / RTSP/1.0\r\nContent-Length: -1\r\n\r\n", ParseError::invalidContentLength("-1")},
      {"GET / RTSP/1.0\r\nContent-Length: 9223372036854775808\r\n\r\n",
       ParseError::invalidContentLength("9223372036854775808")},
      {"GET / RTSP/1.0\r\ncontent-LENGTH: 1048577\r\n\r\n", ParseError::contentLengthExceedsLimit("1048577", 1048576)},
  };
  for (const auto& c : cases) {
    auto result = parse(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error(), c.error) << c.text << " gave " << toString(result.error());
  }
}

TEST(AirPlayControlRequest, AcceptedContentLengths) {
  struct Case {
    std::string value;
    std::size_t length;
  };
  // A sign is accepted where the value is not negative, so "+3" gives 3 and "-0" gives 0. The
  // limit is inclusive: 1048576 passes.
  for (const auto& c : {Case{"+3", 3}, Case{"-0", 0}, Case{"0", 0}, Case{"1048576", 1048576}}) {
    std::string head = "POST /x RTSP/1.0\r\nContent-Length: " + c.value + "\r\n\r\n";
    // The trailing NEXT stands for the following request. It must end up neither in the body nor
    // in consumedBytes; for "+3" the body is bbb and the count is the head plus 3.
    std::string text = head + std::string(c.length, 'b') + "NEXT";
    auto result = parse(text);
    ASSERT_TRUE(result.has_value() && result->has_value()) << c.value;
    EXPECT_EQ((*result)->request.body.size(), c.length);
    EXPECT_EQ((*result)->consumedBytes, head.size() + c.length);
  }
}

TEST(AirPlayControlRequest, StartLineAndHeadersAreKeptAsSent) {
  auto request = parsedRequest("GET  /info RTSP/1.0 extra\r\n"
                               "CSeq: 1\r\n"
                               "CSeq: \xc2\xa0 2 \t\r\n"
                               "cseq: 3\r\n"
                               "X-Empty:\r\n"
                               "X-Url: rtsp://a:b\r\n"
                               "X-Bare: a\nb\r\n\r\n");
  EXPECT_EQ(request.method, "GET");
  // The start line is cut at its first two spaces. The double space after GET therefore gives an
  // empty path, and everything behind it becomes the version.
  EXPECT_EQ(request.path, "");
  EXPECT_EQ(request.protocolVersion, "/info RTSP/1.0 extra");
  // An exact repeat of a name overwrites the earlier value. Trimming also removes the no-break
  // space, sent here as the bytes C2 A0.
  EXPECT_EQ(request.headers.at("CSeq"), "2");
  EXPECT_EQ(request.headers.at("cseq"), "3");
  EXPECT_EQ(request.headers.at("X-Empty"), "");
  // The name ends at the first colon, so later colons stay in the value.
  EXPECT_EQ(request.headers.at("X-Url"), "rtsp://a:b");
  // A lone line feed does not end a header; that takes CR LF.
  EXPECT_EQ(request.headers.at("X-Bare"), "a\nb");
  // Six header lines give five entries: the two CSeq lines merge, while cseq stays separate
  // because names are stored with their case.
  EXPECT_EQ(request.headers.size(), 5u);
  auto found = request.headerValue("CSEQ");
  ASSERT_TRUE(found);
  // The lookup ignores case and two entries match, so which one is returned is left open.
  EXPECT_TRUE(*found == "2" || *found == "3");
  EXPECT_FALSE(request.headerValue("Missing"));
}

TEST(AirPlayControlRequest, PipelinedRequestsAndRawBodies) {
  std::string first = "POST /a RTSP/1.0\r\nContent-Length: 3\r\n\r\n";
  // Built from single characters because a string literal would be cut at the zero byte. The bytes
  // are not valid UTF-8 either, which is demanded of headers but not of bodies.
  first += std::string{'\xff', '\0', '\xfe'};
  std::string second = "GET /b RTSP/1.0\r\n\r\n";
  auto result = AirPlayControlRequest::parse(bytesFromString(first + second));
  ASSERT_TRUE(result.has_value() && result->has_value());
  EXPECT_EQ((*result)->consumedBytes, first.size());
  EXPECT_EQ((*result)->request.body, (Bytes{0xff, 0x00, 0xfe}));
}

TEST(AirPlayControlRequest, MalformedLengthFailsBeforeTheBodyArrives) {
  // No body follows, yet the result is an error and not a wait for more data, since a length that
  // cannot be read would never be satisfied.
  auto result = parse("POST /a RTSP/1.0\r\nContent-Length: nope\r\n\r\n");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), ParseError::invalidContentLength("nope"));
}

TEST(AirPlayControlRequest, RouteViews) {
  struct Case {
    std::string path;
    std::string routePath;
    std::string withoutQuery;
    std::optional<std::string> query;
  };
  // A plain path keeps its query and fragment in routePath, while a full URI loses both and has
  // its path percent-decoded: /stream%20one becomes "/stream one". The query stays encoded, as
  // a=%20b shows. A bare question mark gives an empty query, which differs from having none, and
  // an empty path becomes "/".
  const Case cases[] = {
      {"/pair-setup", "/pair-setup", "/pair-setup", std::nullopt},
      {"/info?txtAirPlay#frag", "/info?txtAirPlay#frag", "/info", "txtAirPlay"},
      {"/x?", "/x?", "/x", ""},
      {"?q", "?q", "/", "q"},
      {"rtsp://10.0.0.2:7000/stream%20one?a=%20b#f", "/stream one", "/stream one", "a=%20b"},
      {"rtsp://10.0.0.2:7000", "/", "/", std::nullopt},
      {"http://[::1]/p?", "/p", "/p", ""},
      // Not a valid URI: the path is cut from the text itself.
      {"rtsp://bad host/some path?x=1#y", "/some path", "/some path", std::nullopt},
      {"rtsp://bad host", "/", "/", std::nullopt},
  };
  for (const auto& c : cases) {
    auto request = withPath(c.path);
    EXPECT_EQ(request.routePath(), c.routePath) << c.path;
    EXPECT_EQ(request.routePathWithoutQuery(), c.withoutQuery) << c.path;
    EXPECT_EQ(request.routeQuery(), c.query) << c.path;
  }
}

TEST(AirPlayControlRequest, LogRenderingHidesSecretsAndSortsIgnoringCase) {
  AirPlayControlRequest request;
  request.headers = {{"CSeq", "4"},
                     {"Authorization", "Digest secret"},
                     {"X-Apple-Session-ID", "abc"},
                     {"x-apple-hkp", "4"},
                     {"X-Apple-ETU", "1"},
                     {"accept", "*/*"}};
  // Sorting by bytes would put accept last among the capitals' followers; ignoring case puts it
  // first. Just the values of accept and CSeq appear here, and the names of redacted headers stay
  // visible.
  EXPECT_EQ(request.sanitizedHeadersForLog(),
            "accept=*/*;Authorization=<redacted>;CSeq=4;X-Apple-ETU=<redacted>;x-apple-hkp=<redacted>;"
            "X-Apple-Session-ID=<redacted>");
  EXPECT_EQ(AirPlayControlRequest{}.sanitizedHeadersForLog(), "");
}

TEST(AirPlayControlRequest, ErrorTextForm) {
  EXPECT_EQ(toString(ParseError::malformedStartLine("missing start line")),
            "malformedStartLine(\"missing start line\")");
  EXPECT_EQ(toString(ParseError::malformedHeader("a\"b\\c\r\x01")), "malformedHeader(\"a\\\"b\\\\c\\r\\u{1}\")");
  EXPECT_EQ(toString(ParseError::contentLengthExceedsLimit("1048577", 1048576)),
            "contentLengthExceedsLimit(\"1048577\", maximum: 1048576)");
}

// Inputs that once crashed the parser under the fuzzer.
TEST(AirPlayControlRequest, FuzzRegressionsParseWithoutFault) {
  std::size_t replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(test::sourcePath("tests/fuzz/regressions"))) {
    Bytes input = bytesFromString(test::readFile(entry.path()));
    auto result = AirPlayControlRequest::parse(input);
    // Errors and incomplete results are fine too. For a parsed request the count must stay within
    // the input, and the derived views are called just to show that they survive it.
    if (result && result->has_value()) {
      const auto& request = (*result)->request;
      EXPECT_LE((*result)->consumedBytes, input.size());
      (void)request.routePath();
      (void)request.routeQuery();
      (void)request.sanitizedHeadersForLog();
    }
    ++replayed;
  }
  // Without this, an empty directory would let the test pass with nothing replayed.
  EXPECT_GT(replayed, 0u);
}

TEST(AirPlayControlResponse, MalformedRequestReplyIsByteExact) {
  AirPlayControlResponse response{400,
                                  "Bad Request",
                                  {{"Content-Type", "text/plain; charset=utf-8"}},
                                  bytesFromString("Malformed AirPlay control request")};
  // With no CSeq passed, none is written. The length, 33, is taken from the body, and the default
  // Server header is added.
  EXPECT_EQ(stringFromBytes(response.serialized("RTSP/1.0", std::nullopt)),
            "RTSP/1.0 400 Bad Request\r\n"
            "Content-Length: 33\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Server: AirTunes/220.68\r\n"
            "\r\n"
            "Malformed AirPlay control request");
}

TEST(AirPlayControlResponse, SetHeadersByExactName) {
  // A header under the exact name Server replaces the default. The lower-case content-length does
  // not match Content-Length, so both are sent, and the CSeq argument 7 wins over the stored
  // "old".
  AirPlayControlResponse response{200, "OK", {{"Server", "Mine/1"}, {"content-length", "99"}, {"CSeq", "old"}}, {}};
  std::string wire = stringFromBytes(response.serialized("HTTP/1.1", "7"));
  // The two length lines may come in either order.
  for (std::string line : {"content-length: 99\r\n", "Content-Length: 0\r\n"}) {
    EXPECT_NE(wire.find(line), std::string::npos) << wire;
  }
  EXPECT_TRUE(wire.starts_with("HTTP/1.1 200 OK\r\n")) << wire;
  EXPECT_TRUE(wire.ends_with("\r\nCSeq: 7\r\nServer: Mine/1\r\n\r\n")) << wire;
  EXPECT_EQ(stringFromBytes(AirPlayControlResponse{}.serialized("RTSP/1.0", std::nullopt)),
            "RTSP/1.0 200 OK\r\nContent-Length: 0\r\nServer: AirTunes/220.68\r\n\r\n");
}

TEST(AirPlayControlResponse, SwitchingProtocols) {
  auto plain = AirPlayControlResponse::switchingProtocols({});
  EXPECT_EQ(plain, (AirPlayControlResponse{
                       101, "Switching Protocols", {{"Connection", "Upgrade"}, {"Upgrade", "PTTH/1.0"}}, {}}));
  // Defaults fill in what is missing and leave given headers alone: Upgrade stays PTTH/2.0,
  // Connection is added and X passes through.
  auto given = AirPlayControlResponse::switchingProtocols({{"Upgrade", "PTTH/2.0"}, {"X", "y"}});
  EXPECT_EQ(given.headers.at("Upgrade"), "PTTH/2.0");
  EXPECT_EQ(given.headers.at("Connection"), "Upgrade");
  EXPECT_EQ(given.headers.at("X"), "y");
}
