#include <gtest/gtest.h>

#include "Utilities/ChildOutputLineBuffer.h"

using namespace velmora;

using Lines = std::vector<std::string>;

TEST(ChildOutputLineBuffer, LinesSurviveArbitraryReadBoundaries) {
  ChildOutputLineBuffer buffer;
  EXPECT_EQ(buffer.append("bind(): Addr"), Lines{});
  EXPECT_EQ(buffer.append("ess already in use\nsecond"), Lines{"bind(): Address already in use"});
  EXPECT_EQ(buffer.append("\n\nthird\r\n"), (Lines{"second", "", "third\r"}));
  EXPECT_EQ(buffer.append("tail without end"), Lines{});
  EXPECT_EQ(buffer.finish(), "tail without end");
  EXPECT_EQ(buffer.finish(), std::nullopt);
}

TEST(ChildOutputLineBuffer, InvalidUtf8CostsOnlyItsOwnLine) {
  ChildOutputLineBuffer buffer;
  // A multi-byte character split across reads stays whole; a stray byte
  // becomes U+FFFD in its line and the next line is untouched.
  EXPECT_EQ(buffer.append("caf\xc3"), Lines{});
  EXPECT_EQ(buffer.append("\xa9\nbad \xff byte\nconnected\n"),
            (Lines{"caf\xc3\xa9", "bad \xef\xbf\xbd byte", "connected"}));
}

TEST(ChildOutputLineBuffer, OverlongLinesAreCutAtTheCap) {
  ChildOutputLineBuffer buffer(4);
  EXPECT_EQ(buffer.append("abcdefghij\nxy"), (Lines{"abcd", "efgh", "ij"}));
  EXPECT_EQ(buffer.append("zw\n"), Lines{"xyzw"});
  EXPECT_EQ(buffer.finish(), std::nullopt);
  // A line exactly at the cap whose line feed comes in the next read is one line.
  EXPECT_EQ(buffer.append("abcd"), Lines{"abcd"});
  EXPECT_EQ(buffer.append("\n\nnext\n"), (Lines{"", "next"}));
  EXPECT_EQ(buffer.append("efgh"), Lines{"efgh"});
  EXPECT_EQ(buffer.append("ij\n"), Lines{"ij"});
}
