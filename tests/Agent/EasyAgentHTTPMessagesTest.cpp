/*
 * Feeds literal HTTP text to the agent's request parser and compares what the response type writes
 * byte for byte. Parsing has three outcomes: an error with an HTTP status, a success that is still
 * empty because more input is needed, and a complete request, so the tests check the outer result
 * before the inner one. The response half covers the copying and the moving form of serialization
 * and the JSON body built from a status value.
 */
#include <gtest/gtest.h>

#include "Agent/EasyAgentHTTPRequest.h"
#include "Agent/EasyAgentHTTPResponse.h"
#include "Agent/EasyAgentStatusResponse.h"

using namespace velmora;

namespace {

// The byte buffer dies when this returns, so the parsed request must not point into it. Without a
// limit argument the cap is the largest size_t, which leaves just the parser's own checks in play.
auto parse(std::string_view text, std::size_t limit = std::numeric_limits<std::size_t>::max()) {
  Bytes bytes = bytesFromString(text);
  return EasyAgentHTTPRequest::parse(bytes, limit);
}

}  // namespace

TEST(EasyAgentHTTPRequest, ParsesRequests) {
  // The method comes back upper-cased. The path keeps its query, which starts at the first
  // question mark, so the second one belongs to it.
  auto request = parse("get /agent/v1/status?x=1?y HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(request && *request);
  EXPECT_EQ((*request)->method, "GET");
  EXPECT_EQ((*request)->path, "/agent/v1/status?x=1?y");
  EXPECT_EQ((*request)->pathWithoutQuery(), "/agent/v1/status");
  EXPECT_TRUE((*request)->headers.empty());
  EXPECT_TRUE((*request)->body.empty());

  // Runs of spaces separate once, a fourth token is ignored; names are
  // trimmed and lower-cased, only the first colon splits, the last duplicate
  // wins, and a line without a colon is skipped.
  request = parse(
      "POST  /p  HTTP/1.1 extra\r\nAUTHORIZATION: one\r\nAuthorization: two\r\n  X-Trace  :  a:b  \r\nno colon\r\n"
      "Content-Length: +4\r\n\r\nbodyTAIL");
  ASSERT_TRUE(request && *request);
  EXPECT_EQ((*request)->path, "/p");
  EXPECT_EQ((*request)->headers.at("authorization"), "two");
  EXPECT_EQ((*request)->headers.at("x-trace"), "a:b");
  EXPECT_EQ((*request)->headers.size(), 3u);
  EXPECT_EQ(stringFromBytes((*request)->body), "body");

  // A length that is not a number counts as no body, unlike the negative lengths in the next test,
  // which are errors.
  request = parse("GET / HTTP/1.1\r\nContent-Length: abc\r\n\r\nignored");
  ASSERT_TRUE(request && *request);
  EXPECT_TRUE((*request)->body.empty());
}

TEST(EasyAgentHTTPRequest, IncompleteAndRefused) {
  struct Case {
    std::string text;
    std::optional<int> status;  // none: incomplete
    std::string message;
  };
  const std::string line = "GET / HTTP/1.1\r\n";
  // Without its blank line the head may reach 32768 bytes; one more is refused. A minus sign gives
  // 400 even when the digits overflow, while too many digits without it give 413.
  // 18446744073709551615 is the largest 64-bit value, so adding the head length to it would wrap
  // to a small total.
  const Case cases[] = {
      {std::string(32768, 'a'), std::nullopt, ""},
      {std::string(32769, 'a'), 431, "Request headers too large"},
      {line + "Content-Length: 5\r\n\r\nabc", std::nullopt, ""},
      {line + "Content-Length: -1\r\n\r\n", 400, "Invalid Content-Length"},
      {line + "Content-Length: -99999999999999999999999\r\n\r\n", 400, "Invalid Content-Length"},
      {line + "Content-Length: 99999999999999999999999\r\n\r\n", 413, "Request too large"},
      {line + "Content-Length: 18446744073709551615\r\n\r\n", 413, "Request too large"},
      {"GET\r\n\r\n", 400, "Malformed request line"},
      {line + "X: \xff\xfe\r\n\r\n", 400, "Headers are not UTF-8"},
  };
  for (const auto& c : cases) {
    auto result = parse(c.text);
    if (!c.status) {
      ASSERT_TRUE(result) << c.text.substr(0, 60);
      EXPECT_FALSE(*result) << c.text.substr(0, 60);
    } else {
      ASSERT_FALSE(result) << c.text.substr(0, 60);
      EXPECT_EQ(result.error().statusCode, *c.status);
      EXPECT_EQ(result.error().message, c.message);
    }
  }
  // A declared body past the caller's limit can never complete.
  EXPECT_TRUE(parse(line + "Content-Length: 2\r\n\r\n", 39));
  // The limit counts head and body together: the head is 16 + 21 = 37 bytes, so a body of 2 just
  // reaches 39 and waits for input, while 3 makes 40.
  EXPECT_EQ(parse(line + "Content-Length: 3\r\n\r\n", 39).error().statusCode, 413);
}

TEST(EasyAgentHTTPResponse, SerializesInHeaderOrder) {
  // Serialization adds Connection and Content-Length and sorts them in by name. The 50 is the
  // 38-character message plus 12 bytes of JSON around it.
  auto conflict = EasyAgentHTTPResponse::error(409, "No active Easy Mode frame is available");
  EXPECT_EQ(stringFromBytes(conflict.serialized()),
            "HTTP/1.1 409 Conflict\r\nConnection: close\r\nContent-Length: 50\r\n"
            "Content-Type: application/json; charset=utf-8\r\n\r\n"
            "{\"error\":\"No active Easy Mode frame is available\"}");
  EXPECT_EQ(stringFromBytes(EasyAgentHTTPResponse::unauthorized().serialized()),
            "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nContent-Length: 35\r\n"
            "Content-Type: application/json; charset=utf-8\r\nWWW-Authenticate: Bearer\r\n\r\n"
            "{\"error\":\"Authentication required\"}");
  EasyAgentHTTPResponse empty{202, EasyAgentHTTPResponse::reasonPhraseFor(202), {}, {}};
  EXPECT_EQ(stringFromBytes(empty.serialized()),
            "HTTP/1.1 202 Error\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");

  // The moving form writes the same bytes, with or without room for the head.
  EasyAgentHTTPResponse frame{200, "OK", {{"Content-Type", "image/jpeg"}, {"Cache-Control", "no-store"}}, {}};
  for (std::size_t room : {std::size_t(0), EasyAgentHTTPResponse::headRoom}) {
    frame.body.clear();
    // The buffer is given up and reserved afresh, so that its spare capacity comes from this round
    // and not from the last.
    frame.body.shrink_to_fit();
    frame.body.reserve(200000 + room);
    for (int i = 0; i < 200000; ++i) frame.body.push_back(static_cast<std::uint8_t>(i * 7));
    Bytes copied = bytesFromString("HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nConnection: close\r\n"
                                   "Content-Length: 200000\r\nContent-Type: image/jpeg\r\n\r\n");
    copied.insert(copied.end(), frame.body.begin(), frame.body.end());
    EXPECT_EQ(frame.serialized(), copied) << room;
    EXPECT_EQ(EasyAgentHTTPResponse(frame).serialized(), copied) << room;
    // The moving call comes last because it may take the body. Status, reason and headers have to
    // survive it, since the next round refills the same object and expects the same head.
    EXPECT_EQ(std::move(frame).serialized(), copied) << room;
  }
  EXPECT_EQ(std::move(empty).serialized(),
            bytesFromString("HTTP/1.1 202 Error\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"));
}

TEST(EasyAgentHTTPResponse, JsonKeysSortedAndUnwritableNumbersGiveEmptyObject) {
  EasyAgentStatusResponse status{{"127.0.0.1", 9610, true, "Agent API ready"}, {}};
  status.easyMode.activeVideoSource = "none";
  status.easyMode.input.pointerSurfaceWidth = 390;
  const std::string body = stringFromBytes(EasyAgentHTTPResponse::json(200, status).body);
  EXPECT_LT(body.find("\"easyMode\""), body.find("\"server\""));
  EXPECT_LT(body.find("\"activeVideoIsLive\""), body.find("\"activeVideoSource\""));
  // The frame width was not set, so its key is left out instead of being written as null.
  EXPECT_EQ(body.find("frameWidth"), std::string::npos);
  EXPECT_NE(body.find("\"server\":{\"host\":\"127.0.0.1\",\"lastEvent\":\"Agent API ready\",\"listening\":true,"
                      "\"port\":9610}"),
            std::string::npos);
  // JSON has no NaN, so the whole body falls back to an empty object while the status code stays
  // as passed.
  status.easyMode.input.pointerSurfaceWidth = std::numeric_limits<double>::quiet_NaN();
  auto refused = EasyAgentHTTPResponse::json(200, status);
  EXPECT_EQ(refused.statusCode, 200);
  EXPECT_EQ(stringFromBytes(refused.body), "{}");
}
