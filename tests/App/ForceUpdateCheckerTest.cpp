/*
 * Checks the force-update decision twice over: its two plain rules, number parsing and address
 * checking, are called directly, and the whole check runs against a small HTTP server on loopback.
 * A networked case builds a checker from an address and a build string, starts a log capture, runs
 * the check and waits for its callback. Only then does it read the result, the message and the log
 * lines. Failures of any tested kind must leave the update not required.
 */
#include <gtest/gtest.h>

#include "App/ForceUpdateChecker.h"
#include "support/LogCapture.h"
#include "support/TestServices.h"
#include "support/TestSupport.h"

using namespace velmora;
using namespace velmora::test;

namespace {

// python3's http.server answering every GET with one status and body.
struct DocumentServer {
  std::unique_ptr<ServiceProcess> process;
  std::string url;
  DocumentServer(int status, const std::string& body, double delay = 0) {
    process = std::make_unique<ServiceProcess>(
        std::vector<std::string>{python(), sourcePath("tests/peers/minimum_version_server.py"), "--status",
                                 std::to_string(status), "--body", body, "--delay", std::to_string(delay)},
        ServiceProcess::Options{});
    // The server prints its port as its first line, and the address is built from it. If no line
    // comes, the port becomes 0 and construction still finishes.
    url = "http://127.0.0.1:" + process->readLine().value_or("0") + "/minimum.json";
  }
};

// Turns the callback-style check into a blocking call. A timeout ends only this helper, since a
// fatal assertion returns from its own function; the calling test goes on to its expectations.
void check(ForceUpdateChecker& checker) {
  bool done = false;
  checker.checkConfiguredMinimumVersion([&] { done = true; });
  ASSERT_TRUE(waitUntil([&] { return done; }, std::chrono::seconds(20)));
}

constexpr const char* kFailed = "Force-update check failed (allowing launch): ";
constexpr const char* kUnparsed = "Could not parse version strings — skipping force-update check";

}  // namespace

// The whole text must be an optional single sign followed by digits, with no spaces, and fit in 64
// signed bits. So 9223372036854775807 is read as a number, while one more gives no value instead
// of wrapping.
TEST(ForceUpdateChecker, StrictDecimalRule) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  } cases[] = {{"42", 42},
               {"+43", 43},
               {"-1", -1},
               {"007", 7},
               {"", {}},
               {"+", {}},
               {"-", {}},
               {"1.2", {}},
               {" 42", {}},
               {"42 ", {}},
               {"4 2", {}},
               {"0x10", {}},
               {"+-1", {}},
               {"9223372036854775807", INT64_MAX},
               {"-9223372036854775808", INT64_MIN},
               {"9223372036854775808", {}}};
  for (const auto& c : cases) EXPECT_EQ(ForceUpdateChecker::strictDecimal(c.text), c.value) << c.text;
}

// The comparison is strict: build 41 against minimum 42 needs an update, 42 against 42 does not. A
// missing or null message falls back to the default, but an empty one is kept. A message of the
// wrong type fails the document as a whole, even with minimum 99.
TEST(ForceUpdateCheckerPeer, DocumentAgainstBuildNumber) {
  struct Case {
    std::string build;
    std::string body;
    bool required;
    std::string message;
    std::string log;  // the line expected, empty for none at all
  } cases[] = {
      {"41", R"({"minimumVersion":"42","message":"A newer Velmora is out."})", true, "A newer Velmora is out.",
       "Force update required: current 41 < minimum 42"},
      {"41", R"({"minimumVersion":"42"})", true, ForceUpdateChecker::defaultMessage, "Force update required"},
      {"41", R"({"minimumVersion":"42","message":null})", true, ForceUpdateChecker::defaultMessage, ""},
      {"41", R"({"minimumVersion":"42","message":""})", true, "", ""},
      {"42", R"({"minimumVersion":"+43","other":[1,2]})", true, ForceUpdateChecker::defaultMessage,
       "current 42 < minimum +43"},
      {"42", R"({"minimumVersion":"42"})", false, "", ""},
      {"0", R"({"minimumVersion":"-1"})", false, "", ""},
      {"42", R"({"minimumVersion":"1.2.3"})", false, "", kUnparsed},
      {"1.0", R"({"minimumVersion":"42"})", false, "", kUnparsed},
      {"42", R"({"minimumVersion":42})", false, "", kFailed},
      {"42", R"({"minimumVersion":"99","message":7})", false, "", kFailed},
      {"42", R"({"message":"no minimum"})", false, "", kFailed},
      {"42", "<html>not json</html>", false, "", kFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.build + " " + c.body);
    DocumentServer server(200, c.body);
    ForceUpdateChecker checker({server.url, c.build});
    LogCapture logs;
    check(checker);
    EXPECT_EQ(checker.updateRequired(), c.required);
    if (c.required) {
      EXPECT_EQ(checker.message(), c.message);
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.contains(c.log));
    }
    // Silence is checked only when no update is required. A required case with an empty log field
    // leaves its log unchecked.
    if (!c.required && c.log.empty()) {
      EXPECT_TRUE(logs.messages("ForceUpdate").empty());
    }
  }
}

TEST(ForceUpdateCheckerPeer, FailuresLeaveTheWindowUsable) {
  // Minimum 99 is above build 42, so this body would require an update if it were accepted. That
  // makes the false results below meaningful.
  const std::string document = R"({"minimumVersion":"99","message":"locked"})";
  DocumentServer notFound(404, document);
  DocumentServer stalled(200, document, 6);
  DocumentServer redirect(302, document);
  struct Case {
    std::optional<std::string> url;
    std::string log;
  } cases[] = {
      {notFound.url, "status 404"},
      {stalled.url, "timed out"},
      {redirect.url, "status 302"},
      // Plain http to another host could come from anyone on the path.
      {"http://example.com/minimum.json", "must use https"},
      {std::nullopt, "VelmoraMinimumVersionURL not set in Info.plist — skipping force-update check"},
      {"not a url at all", "VelmoraMinimumVersionURL not set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.value_or("none"));
    ForceUpdateChecker checker({c.url, "42"});
    LogCapture logs;
    check(checker);
    EXPECT_FALSE(checker.updateRequired());
    EXPECT_TRUE(logs.contains(c.log));
  }
}

TEST(ForceUpdateChecker, AddressRule) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {{"https://updates.example.org/min.json", true},
               {"http://127.0.0.1:8/m", true},
               {"http://localhost/m", true},
               {"http://[::1]:9/m", true},
               {"http://192.168.1.2/m", false},
               {"http://example.com/m", false},
               {"ftp://127.0.0.1/m", false},
               {"file:///tmp/m.json", false}};
  for (const auto& c : cases) EXPECT_EQ(ForceUpdateChecker::isAllowedURL(QUrl(c.url)), c.allowed) << c.url;
}
