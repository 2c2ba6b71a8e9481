/*
 * Checks the writer that dumps an H.264 stream to a file: how its configuration is read from
 * environment values, how it counts and cuts bytes at the limit, and how it treats whatever
 * already lies at its path. Parameter sets and access units append to one file and share one byte
 * count. The file tests compare that count with the bytes on disk, each in a temporary folder of
 * its own.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "AirPlay/AirPlayH264DumpWriter.h"
#include "support/TestSupport.h"

using namespace velmora;
using namespace velmora::test;
using Config = AirPlayH264DumpWriter::Configuration;

TEST(AirPlayH264DumpWriter, ConfigurationFromTheEnvironment) {
  // The extra 400 ms show that the default file name uses whole seconds, 1700000000.
  auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000400));
  struct Case {
    std::map<std::string, std::string> env;
    bool enabled;
  };
  // The flag accepts "1" or "true" in any letter case, but not "yes". A non-empty path enables the
  // dump even when the flag is "0"; an empty path does not.
  for (const Case& c :
       std::vector<Case>{{{}, false},
                         {{{"VELMORA_AIRPLAY_H264_DUMP", "TRUE"}}, true},
                         {{{"VELMORA_AIRPLAY_H264_DUMP", "1"}}, true},
                         {{{"VELMORA_AIRPLAY_H264_DUMP", "yes"}}, false},
                         {{{"VELMORA_AIRPLAY_H264_DUMP", "0"}}, false},
                         {{{"VELMORA_AIRPLAY_H264_DUMP", "0"}, {"VELMORA_AIRPLAY_H264_DUMP_PATH", "x.h264"}}, true},
                         {{{"VELMORA_AIRPLAY_H264_DUMP_PATH", ""}}, false}})
    EXPECT_EQ(Config::make(c.env, now).has_value(), c.enabled) << c.env.size();

  auto byDefault = Config::make({{"VELMORA_AIRPLAY_H264_DUMP", "true"}}, now);
  EXPECT_EQ(byDefault->fileURL, std::filesystem::temp_directory_path() / "Velmora-AirPlay-1700000000.h264");
  EXPECT_EQ(byDefault->byteLimit, 8388608);
  EXPECT_TRUE(byDefault->isEnabled);
  // A relative path is resolved against the current directory, not the temporary folder used by
  // default.
  auto relative = Config::make({{"VELMORA_AIRPLAY_H264_DUMP_PATH", "dump.h264"}}, now);
  EXPECT_EQ(relative->fileURL, std::filesystem::current_path() / "dump.h264");

  // The whole text must be a positive integer; a plus sign is allowed, but a leading space or
  // trailing letters are not. Anything else, including a number too large to parse, gives the
  // default of 8388608. A valid but excessive value such as 100000000 is lowered to 67108864.
  for (auto [text, limit] :
       std::vector<std::pair<std::optional<std::string>, std::int64_t>>{{"1048576", 1048576},
                                                                        {"+100", 100},
                                                                        {"0", 8388608},
                                                                        {"-5", 8388608},
                                                                        {"abc", 8388608},
                                                                        {"", 8388608},
                                                                        {" 5", 8388608},
                                                                        {"1e6", 8388608},
                                                                        {"100000000", 67108864},
                                                                        {"99999999999999999999", 8388608},
                                                                        {std::nullopt, 8388608}})
    EXPECT_EQ(Config::byteLimitFrom(text), limit) << text.value_or("none");
}

TEST(AirPlayH264DumpWriter, WritesRunsUpToTheLimit) {
  TempDir dir;
  const Bytes sps(9, 0x67), pps(4, 0x68);
  // The folder "sub" doesn't exist yet, so the writer has to create it.
  AirPlayH264DumpWriter writer({true, dir / "sub" / "dump.h264", 10});
  // Each set gets a 4-byte start code. With a limit of 10, the start code and 6 of the 9 SPS bytes
  // fit, and the PPS is dropped entirely.
  writer.writeParameterSets(sps, pps);
  EXPECT_EQ(writer.writtenBytes(), 10);
  EXPECT_TRUE(writer.didReachLimit());
  // Once the limit is reached, later writes leave the file as it is.
  writer.writeAccessUnit(Bytes{0, 0, 0, 1, 0x65}, 1, true);
  std::string file = readFile(dir / "sub" / "dump.h264");
  EXPECT_EQ(hexOf({file.begin(), file.end()}), "00000001676767676767");

  AirPlayH264DumpWriter big({true, dir / "b.h264", 8388608});
  big.writeParameterSets(sps, pps);
  // 9 + 4 bytes of data plus two start codes make 21.
  EXPECT_EQ(big.writtenBytes(), 13 + 8);
  big.writeAccessUnit({}, 2, false);  // skipped: empty
  // The absent PPS adds nothing, not even a start code, so the total grows by 4 to 25.
  big.writeParameterSets(Bytes{}, std::nullopt);  // an empty SPS is the start code alone
  EXPECT_EQ(big.writtenBytes(), 25);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "b.h264").c_str(), &st), 0);
  // Only the owner may read or write the dump.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 25);
}

TEST(AirPlayH264DumpWriter, ANewWriterReplacesWhatIsAtItsPathWithoutFollowingLinks) {
  TempDir dir;
  auto path = dir / "dump.h264";
  writeFile(path, "old contents");
  AirPlayH264DumpWriter first({true, path, 100});
  // Access units are written as given, without an added start code, so 3 + 1 bytes give exactly
  // 01020304.
  first.writeAccessUnit(Bytes{1, 2, 3}, 1, false);
  first.writeAccessUnit(Bytes{4}, 2, false);
  EXPECT_EQ(hexOf([&] {
              auto s = readFile(path);
              return std::vector<std::uint8_t>(s.begin(), s.end());
            }()),
            "01020304");

  // A link planted at the path is removed, not written through.
  auto target = dir / "victim";
  writeFile(target, "keep me");
  std::filesystem::remove(path);
  std::filesystem::create_symlink(target, path);
  AirPlayH264DumpWriter second({true, path, 100});
  second.writeAccessUnit(Bytes{9}, 1, false);
  EXPECT_EQ(readFile(target), "keep me");
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(second.writtenBytes(), 1);

  // A file swapped in after creation is not appended to.
  std::filesystem::rename(path, dir / "moved");
  // The writer's own file now lies at "moved", and this empty one merely has its old name. The
  // next write must neither reach it nor raise the count.
  writeFile(path, "");
  second.writeAccessUnit(Bytes{7}, 2, false);
  EXPECT_EQ(second.writtenBytes(), 1);
  EXPECT_EQ(readFile(path), "");

  // A folder that cannot be made fails the write; nothing is counted.
  writeFile(dir / "plain", "x");
  // "plain" is a regular file, so it can't serve as the parent folder.
  AirPlayH264DumpWriter blocked({true, dir / "plain" / "dump.h264", 100});
  blocked.writeAccessUnit(Bytes{1}, 1, false);
  EXPECT_EQ(blocked.writtenBytes(), 0);
}
