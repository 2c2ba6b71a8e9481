/*
 * Decodes reply bodies held in the test itself, with no server involved, and checks which ones
 * make a valid record. A required member that is missing, null or of the wrong type fails the
 * whole record, while an optional one may be missing or null but not of another type. Values of no
 * fixed shape end up in AnyCodable, which has an empty state for what it cannot represent.
 */
#include <gtest/gtest.h>

#include "WDA/WDAError.h"
#include "WDA/WDAResponses.h"

using namespace velmora;

TEST(WDARecords, RequiredAndOptionalMembers) {
  auto status = decodeJSONBody<WDAStatus>(R"({"value":{"ready":true}})");
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->value.ready);
  EXPECT_FALSE(status->value.message);
  EXPECT_FALSE(status->value.ios);
  // A null message counts as absent, and the unknown member x is ignored.
  auto full = decodeJSONBody<WDAStatus>(R"({"value":{"ready":false,"message":null,"ios":{"ip":"10.0.0.2"},"x":1}})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->value.ios->ip, "10.0.0.2");

  // The record keeps both ids apart; choosing between them is left to the client.
  auto session = decodeJSONBody<WDASessionResponse>(R"({"value":{"sessionId":"A"},"sessionId":"B"})");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->value.sessionId, "A");
  EXPECT_EQ(session->topLevelSessionId, "B");

  auto size = decodeJSONBody<WDAWindowSizeResponse>(R"({"value":{"width":390,"height":844}})");
  ASSERT_TRUE(size);
  EXPECT_EQ(size->value.width, 390);
  EXPECT_EQ(size->value.height, 844);

  // The generic reply accepts a value that is absent, null or nested, since its shape is not known
  // in advance.
  for (const char* body : {"{}", R"({"value":null,"sessionId":"S"})", R"({"value":{"deep":[[{"a":1}]]}})"})
    EXPECT_TRUE(decodeJSONBody<WDAGenericResponse>(body)) << body;

  // Each of these fails the whole record.
  EXPECT_FALSE(decodeJSONBody<WDAStatus>(R"({"value":{}})"));
  EXPECT_FALSE(decodeJSONBody<WDAStatus>(R"({"value":{"ready":true,"message":5}})"));  // wrong optional type
  // Numbers and booleans are not converted into each other: 1 is no ready flag, and further down
  // true is no width.
  EXPECT_FALSE(decodeJSONBody<WDAStatus>(R"({"value":{"ready":1}})"));
  // The outer id does not make up for the missing value object.
  EXPECT_FALSE(decodeJSONBody<WDASessionResponse>(R"({"sessionId":"B"})"));
  EXPECT_FALSE(decodeJSONBody<WDAGenericResponse>(""));
  EXPECT_FALSE(decodeJSONBody<WDAGenericResponse>("[1]"));
  EXPECT_FALSE(decodeJSONBody<WDAGenericResponse>(R"({"sessionId":7})"));
  EXPECT_FALSE(decodeJSONBody<WDALockedResponse>(R"({"value":"yes"})"));
  EXPECT_FALSE(decodeJSONBody<WDAWindowSizeResponse>(R"({"value":{"width":true,"height":1}})"));
  EXPECT_FALSE(decodeJSONBody<WDAScreenshotResponse>(R"({"value":null})"));
}

// Checks how each JSON kind is stored, and that writing is narrower than reading.
TEST(WDARecords, AnyCodableKindsAndWriting) {
  auto generic = decodeJSONBody<WDAGenericResponse>(R"({"value":[1,"a",true,null,2.5,{"k":[]}]})");
  ASSERT_TRUE(generic && generic->value);
  auto* array = std::get_if<AnyCodable::Array>(&generic->value->value);
  ASSERT_TRUE(array);
  ASSERT_EQ(array->size(), 6u);
  EXPECT_EQ((*array)[0], AnyCodable{std::int64_t{1}});
  EXPECT_EQ((*array)[1], AnyCodable{std::string("a")});
  EXPECT_EQ((*array)[2], AnyCodable{true});  // a boolean is not an integer
  EXPECT_EQ((*array)[3], AnyCodable{});
  EXPECT_EQ((*array)[4], AnyCodable{});  // 2.5 is not integral
  AnyCodable::Map map;
  map.emplace("k", AnyCodable{AnyCodable::Array{}});
  EXPECT_EQ((*array)[5], AnyCodable{map});
  EXPECT_EQ(generic->toJSON().dump(), R"({"value":null})");  // arrays are written as null
  // 2^64 - 1 does not fit a signed 64-bit integer and becomes the empty value instead of wrapping
  // to -1; -2^63 on the next line is the smallest that fits.
  EXPECT_EQ(AnyCodable::fromJSON(nlohmann::json::parse("18446744073709551615")), AnyCodable{});
  EXPECT_EQ(AnyCodable::fromJSON(nlohmann::json::parse("-9223372036854775808")), AnyCodable{std::int64_t{INT64_MIN}});
}

TEST(WDARecords, NestingIsBoundedBeforeAnythingIsBuilt) {
  std::string deep(100000, '[');
  // The closing brackets balance the 100000 opening ones, so the text is well formed and its depth
  // is the sole reason to refuse it.
  deep += std::string(100000, ']');
  auto reply = decodeJSONBody<WDAGenericResponse>(R"({"value":)" + deep + "}");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().description, "Too many nested arrays or dictionaries.");
  // Brackets inside strings do not count.
  EXPECT_TRUE(decodeJSONBody<WDAGenericResponse>(R"({"value":")" + deep + R"("})"));
}

// The client tests compare these texts in full, so a change of wording here has to be made there
// too.
TEST(WDAError, Descriptions) {
  EXPECT_EQ(WDAError::responseTooLarge(16777216).localizedDescription(),
            "Connection failed: response exceeded 16777216 bytes.");
  EXPECT_EQ(WDAError::connectionFailed("HTTP 404").localizedDescription(), "Connection failed: HTTP 404");
  EXPECT_EQ(WDAError::noSession().localizedDescription(), "No active device-control session. Reconnect and try again.");
  EXPECT_EQ(WDAError::inputFailed("x").localizedDescription(), "Input command failed: x");
}
