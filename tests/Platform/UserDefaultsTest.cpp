#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Platform/UserDefaults.h"
#include "support/TestSupport.h"

using namespace velmora;
using velmora::test::TempDir;

TEST(UserDefaults, ValuesPersistAcrossInstancesInAPrivateBinaryPlist) {
  TempDir dir;
  auto file = dir.path() / "nested" / "defaults.plist";
  {
    UserDefaults d(file);
    d.set("flag", PlistValue(true));
    d.set("count", PlistValue(-3));
    d.set("name", PlistValue("Velmora"));
    d.set("blob", PlistValue(Bytes{1, 2, 3}));
    d.set("gone", PlistValue(1));
    d.removeObject("gone");
  }
  UserDefaults again(file);
  EXPECT_TRUE(again.boolForKey("flag"));
  EXPECT_EQ(again.integerForKey("count"), -3);
  EXPECT_EQ(again.stringForKey("name"), "Velmora");
  EXPECT_EQ(again.dataForKey("blob"), (Bytes{1, 2, 3}));
  EXPECT_FALSE(again.hasObject("gone"));
  EXPECT_EQ(velmora::test::readFile(file).substr(0, 8), "bplist00");
  struct stat st{};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary sibling is left behind by the atomic write.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
}

TEST(UserDefaults, TypedReadsConvertLikeThePlatformDefaults) {
  TempDir dir;
  UserDefaults d(dir / "d.plist");
  struct Case {
    PlistValue stored;
    bool asBool;
    std::int64_t asInteger;
    double asDouble;
    std::optional<std::string> asString;
  };
  const Case cases[] = {
      {PlistValue(true), true, 1, 1.0, "1"},
      {PlistValue(0), false, 0, 0.0, "0"},
      {PlistValue(2.75), true, 2, 2.75, "2.75"},
      {PlistValue("YES"), true, 0, 0.0, "YES"},
      {PlistValue("true"), true, 0, 0.0, "true"},
      {PlistValue("12"), true, 12, 12.0, "12"},
      {PlistValue("no"), false, 0, 0.0, "no"},
      {PlistValue(Bytes{1}), false, 0, 0.0, std::nullopt},
  };
  for (const auto& c : cases) {
    d.set("k", c.stored);
    EXPECT_EQ(d.boolForKey("k"), c.asBool) << Plist::toXml(c.stored);
    EXPECT_EQ(d.integerForKey("k"), c.asInteger) << Plist::toXml(c.stored);
    EXPECT_DOUBLE_EQ(d.doubleForKey("k"), c.asDouble) << Plist::toXml(c.stored);
    EXPECT_EQ(d.stringForKey("k"), c.asString) << Plist::toXml(c.stored);
  }
  EXPECT_FALSE(d.boolForKey("absent"));
  EXPECT_EQ(d.integerForKey("absent"), 0);
  EXPECT_EQ(d.stringForKey("absent"), std::nullopt);
}

TEST(UserDefaults, ObserversHearEachChangedKeyUntilTheirTokenGoes) {
  TempDir dir;
  UserDefaults d(dir / "d.plist");
  std::vector<std::string> keys;
  auto token = d.observe([&](const std::string& key) { keys.push_back(key); });
  d.set("a", PlistValue(1));
  d.removeObject("a");
  d.removeObject("never-set");  // nothing changed, nothing announced
  token.reset();
  d.set("b", PlistValue(1));
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "a"}));
}

TEST(UserDefaults, AnUnreadableFileStartsEmpty) {
  TempDir dir;
  velmora::test::writeFile(dir / "d.plist", "not a plist");
  UserDefaults d(dir / "d.plist");
  EXPECT_FALSE(d.hasObject("anything"));
  d.set("x", PlistValue(1));
  EXPECT_EQ(UserDefaults(dir / "d.plist").integerForKey("x"), 1);
}
