/*
 * Runs isValidUtf8 over valid texts of one- to four-byte sequences and over cut, stray, overlong
 * and surrogate ones, printing a failing text as hex.
 */
#include <gtest/gtest.h>

#include "Platform/Core/Bytes.h"

using namespace velmora;

TEST(Bytes, Utf8Validation) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9\xe3\x80\x80\xf0\x9f\x98\x80", true},
      {"cut \xc9", false},
      {"cut \xe3\x80", false},
      {"\x80 lone continuation", false},
      {"\xc0\xaf overlong", false},
      {"\xed\xa0\x80 surrogate", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidUtf8(c.text), c.valid) << toHex(bytesFromString(c.text));
}
