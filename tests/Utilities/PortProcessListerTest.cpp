/*
 * Tests how identifiers are read from a listing, how a process's name and user are looked up, and
 * how PATH is filtered, then runs a real listing that depends on the parser and the filter
 * together.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "Utilities/PortProcessLister.h"
#include "Utilities/SearchPath.h"
#include "support/TestSupport.h"

using namespace velmora;

TEST(PortProcessLister, ParsesOnlyWholeDecimalIdentifiers) {
  // Blanks around a number and one sign are accepted. 2147483648 is one more than a 32-bit pid_t
  // holds and is dropped, as are "1e3" and "4 5", which are not one whole number.
  EXPECT_EQ(PortProcessLister::parseProcessIdentifiers(" \n123\n\n\tabc\n+45\n-7\n 99 \t\n2147483648\n1e3\n4 5\n"),
            (std::vector<pid_t>{123, 45, -7, 99}));
  EXPECT_EQ(PortProcessLister::parseProcessIdentifiers("2147483647"), (std::vector<pid_t>{2147483647}));
  EXPECT_TRUE(PortProcessLister::parseProcessIdentifiers("  \n\n").empty());
  // One line that is not UTF-8 discards the whole text, the valid 12 included.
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
  // The trailing slash is kept, since entries are filtered but not rewritten.
  EXPECT_EQ(SearchPath::absoluteEntries("/usr/bin::bin:./x:/opt/t/:"),
            (std::vector<std::string>{"/usr/bin", "/opt/t/"}));
  EXPECT_TRUE(SearchPath::absoluteEntries("").empty());
}

// A "lsof" planted in the current folder is never what "/usr/bin/env" runs,
// whatever empty or relative entries PATH has.
TEST(PortProcessLister, ListingIgnoresRelativeSearchPathEntries) {
  ASSERT_TRUE(test::programAvailable("lsof"));
  test::TempDir here;
  // Running either planted program would report 4242 and leave a marker file in the current
  // folder.
  test::writeExecutable(here / "lsof", "#!/bin/sh\necho 4242\ntouch planted-ran\n");
  test::writeExecutable(here / "bin/lsof", "#!/bin/sh\necho 4242\ntouch planted-ran\n");
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(here.path());
  std::optional<std::vector<pid_t>> listed;
  {
    test::ScopedEnvironment path("PATH", ":.:bin:/usr/bin:/bin");
    listed = PortProcessLister::list(1, std::chrono::seconds(10));  // nothing listens on port 1
  }
  // Comes before the assertions, because a failed ASSERT returns from the test at once.
  std::filesystem::current_path(cwd);
  // A value that holds an empty list means that the listing worked and found nobody; nullopt would
  // mean that it failed.
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  EXPECT_FALSE(std::filesystem::exists(here / "planted-ran"));
}
