#include <gtest/gtest.h>
#include <unistd.h>

#include "Utilities/PortProcessLister.h"
#include "Utilities/SearchPath.h"

using namespace velmora;

TEST(PortProcessLister, ParsesOnlyWholeDecimalIdentifiers) {
  EXPECT_EQ(PortProcessLister::parseProcessIdentifiers(" \n123\n\n\tabc\n+45\n-7\n 99 \t\n2147483648\n1e3\n4 5\n"),
            (std::vector<pid_t>{123, 45, -7, 99}));
  EXPECT_EQ(PortProcessLister::parseProcessIdentifiers("2147483647"), (std::vector<pid_t>{2147483647}));
  EXPECT_TRUE(PortProcessLister::parseProcessIdentifiers("  \n\n").empty());
  EXPECT_TRUE(PortProcessLister::parseProcessIdentifiers(std::string("12\n\xff\xfe\n", 6)).empty());
  EXPECT_TRUE(PortProcessLister::parseProcessIdentifiers("++1\n--2\n+\n").empty());
}

TEST(PortProcessLister, NamesAndUsersComeFromTheRunningProcess) {
  EXPECT_EQ(PortProcessLister::processUser(::getpid()), ::getuid());
  EXPECT_TRUE(PortProcessLister::processName(::getpid()).has_value());
  EXPECT_EQ(PortProcessLister::processName(1 << 30), std::nullopt);
  EXPECT_EQ(PortProcessLister::processUser(0), std::nullopt);
}

TEST(SearchPath, OnlyAbsoluteEntriesAreSearched) {
  EXPECT_EQ(SearchPath::absoluteEntries("/usr/bin::bin:./x:/opt/t/:"),
            (std::vector<std::string>{"/usr/bin", "/opt/t/"}));
  EXPECT_TRUE(SearchPath::absoluteEntries("").empty());
}
