/*
 * Exercises UserDefaults on real files in temporary folders. A typical case changes values through
 * one instance and opens a second on the same path, which shows what reached the disk without any
 * separate flush call. Damage comes from outside the class: planted files, forked writers killed
 * in the middle of a save, and small tmpfs mounts that are full or read-only. Through these cases
 * runs one rule: an unusable file is set aside at the first save, and a save that fails leaves
 * both memory and file at their previous values.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "Platform/Storage/UserDefaults.h"
#include "support/PrivateMounts.h"
#include "support/TestSupport.h"

using namespace velmora;
using velmora::test::TempDir;

TEST(UserDefaults, ValuesPersistAcrossInstancesInAPrivateBinaryPlist) {
  TempDir dir;
  // The nested folder does not exist yet, so the first save has to create it.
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
  // The eight-byte signature at the start of a binary plist; an XML save would begin with <?xml
  // instead.
  EXPECT_EQ(velmora::test::readFile(file).substr(0, 8), "bplist00");
  struct stat st {};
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
  // Each row gives one stored value and its four readings. 2.75 truncates to the integer 2, "12"
  // parses as a number and counts as true, "YES" is true yet reads as 0, and raw bytes convert to
  // nothing.
  const Case cases[] = {
      {PlistValue(true), true, 1, 1.0, "1"},      {PlistValue(0), false, 0, 0.0, "0"},
      {PlistValue(2.75), true, 2, 2.75, "2.75"},  {PlistValue("YES"), true, 0, 0.0, "YES"},
      {PlistValue("true"), true, 0, 0.0, "true"}, {PlistValue("12"), true, 12, 12.0, "12"},
      {PlistValue("no"), false, 0, 0.0, "no"},    {PlistValue(Bytes{1}), false, 0, 0.0, std::nullopt},
  };
  // The rows share one key, so each set also replaces a value that may be of another type.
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
  // "a" appears twice, once for the set and once for the removal; "b" was set after the token had
  // gone.
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "a"}));
}

TEST(UserDefaults, AnUnreadableFileStartsEmpty) {
  TempDir dir;
  velmora::test::writeFile(dir / "d.plist", "not a plist");
  UserDefaults d(dir / "d.plist");
  EXPECT_FALSE(d.hasObject("anything"));
  d.set("x", PlistValue(1));
  // A second instance reads the file back, which shows that the save replaced the unreadable text
  // with a usable plist.
  EXPECT_EQ(UserDefaults(dir / "d.plist").integerForKey("x"), 1);
}

// Strings that are not UTF-8, read from the file or set by the program, are
// stored repaired: a change after reading them leaves a file the next start
// reads whole, the saved phone with it.
TEST(UserDefaults, StringsThatAreNotUtf8SurviveTheirOwnSave) {
  TempDir dir;
  // FF and FE cannot occur in UTF-8, and C3 opens a two-byte sequence that "(" cannot complete.
  velmora::test::writeFile(dir / "d.plist", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                            "<key>phone</key><string>AA:BB:CC:DD:EE:FF</string>"
                                            "<key>first</key><string>\xff\xfe"
                                            "Lab</string>"
                                            "<key>middle</key><string>ab\xc3"
                                            "(cd</string></dict></plist>\n");
  {
    UserDefaults d(dir / "d.plist");
    ASSERT_EQ(d.stringForKey("phone"), "AA:BB:CC:DD:EE:FF");
    d.set("device", PlistValue(std::string("\x80"
                                           "serial")));
  }
  UserDefaults again(dir / "d.plist");
  EXPECT_EQ(again.stringForKey("phone"), "AA:BB:CC:DD:EE:FF");
  // Each bad byte becomes one U+FFFD, so FF FE gives two. In the next string only C3 is replaced
  // and the "(" after it is kept.
  EXPECT_EQ(again.stringForKey("first"), "\uFFFD\uFFFDLab");
  EXPECT_EQ(again.stringForKey("middle"), "ab\uFFFD(cd");
  EXPECT_EQ(again.stringForKey("device"), "\uFFFDserial");
  // Without this check the loop below would pass on an empty folder without having looked at
  // anything.
  EXPECT_TRUE(std::filesystem::directory_iterator(dir.path()) != std::filesystem::directory_iterator());
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename().string().find(".damaged-"), std::string::npos) << entry.path();
}

namespace {

namespace fs = std::filesystem;

// Appends the lowest width bytes, most significant first: 258 with width 4 becomes 00 00 01 02.
// Higher bytes are dropped, so the width must fit the value.
void appendBigEndian(std::string& out, std::uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// `depth` arrays, each holding the next: no library ever built this tree.
std::string deepBinaryPlist(std::size_t depth) {
  std::string out = "bplist00";
  // Start of each object, counted from the beginning of the file; the table written after the
  // objects is built from these.
  std::vector<std::uint64_t> offsets;
  for (std::size_t i = 0; i < depth; ++i) {
    offsets.push_back(out.size());
    if (i + 1 < depth) {
      // A1 marks an array of one element, and the four bytes after it are the index of that
      // element, here the next object. The last object is A0, an empty array, which ends the
      // chain.
      out += static_cast<char>(0xA1);
      appendBigEndian(out, i + 1, 4);
    } else {
      out += static_cast<char>(0xA0);
    }
  }
  // The table begins where the objects end. At depth 3 the objects start at 8, 13 and 18, and
  // since the last takes one byte, the table starts at 19.
  const std::uint64_t table = out.size();
  for (auto offset : offsets) appendBigEndian(out, offset, 4);
  // The 32-byte trailer: six zero bytes, the widths of offsets and references (4 each), then the
  // object count, the index of the top object and the table's position. These must agree with the
  // widths used above, or the file fails for another reason than its depth.
  out += std::string(6, '\0');
  out += static_cast<char>(4);
  out += static_cast<char>(4);
  appendBigEndian(out, depth, 8);
  appendBigEndian(out, 0, 8);
  appendBigEndian(out, table, 8);
  return out;
}

std::string deepXmlPlist(std::size_t depth) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
  // An opening and a closing tag take 7 + 8 = 15 bytes a level, so 200000 levels need 3000000
  // bytes; reserving them avoids regrowing the string.
  out.reserve(out.size() + depth * 15 + 16);
  for (std::size_t i = 0; i < depth; ++i) out += "<array>";
  for (std::size_t i = 0; i < depth; ++i) out += "</array>";
  return out + "</plist>\n";
}

// Runs `work` on its own thread; false when it has not finished in time
// (the thread is then left blocked: the test has failed).
bool finishesWithin(std::chrono::seconds limit, std::function<void()> work) {
  // Shared because the detached thread may still be running the task after this function has
  // returned on a timeout.
  auto task = std::make_shared<std::packaged_task<void()>>(std::move(work));
  // The future of a packaged_task does not wait in its destructor, unlike one from std::async, so
  // the time limit really ends the wait.
  auto done = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  return done.wait_for(limit) == std::future_status::ready;
}

// Looks at file names only, so a match in the folder's own path does not count. The order of the
// result is unspecified.
std::vector<fs::path> entriesWith(const fs::path& dir, const std::string& infix) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().find(infix) != std::string::npos) found.push_back(entry.path());
  return found;
}

// One thing to plant at the defaults path. kept is the type of the entry itself, before and after
// it is set aside, so a link is expected to stay a link.
struct OddFile {
  const char* name;
  std::function<bool(const fs::path&)> make;  // false: not meaningful here
  fs::file_type kept;
};

}  // namespace

// Whatever sits at the defaults path, start-up is quick and whole, and the
// first save keeps it aside, under a time-stamped name, as it was.
TEST(UserDefaults, AnOddFileAtThePathIsRefusedAtOnceAndKeptAsideAtTheFirstSave) {
  const std::string sixSettings =
      Plist::toXml(PlistValue(PlistValue::Dictionary{{"savedDeviceAddress", PlistValue("11:22:33:44:55:66")},
                                                     {"alwaysOnTop", PlistValue(true)},
                                                     {"appAppearanceMode", PlistValue("light")},
                                                     {"wdaPort", PlistValue(8100)},
                                                     {"easyLiveMouse", PlistValue(false)},
                                                     {"scrollSensitivity", PlistValue(3.5)}}));
  const OddFile cases[] = {
      {"fifo", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }, fs::file_type::fifo},
      {"link to /dev/zero", [](const fs::path& p) { return ::symlink("/dev/zero", p.c_str()) == 0; },
       fs::file_type::symlink},
      {"directory",
       [](const fs::path& p) {
         fs::create_directory(p);
         velmora::test::writeFile(p / "inside", "x");
         return true;
       },
       fs::file_type::directory},
      {"200000-deep XML",
       [](const fs::path& p) {
         velmora::test::writeFile(p, deepXmlPlist(200000));
         return true;
       },
       fs::file_type::regular},
      {"200000-deep binary",
       [](const fs::path& p) {
         velmora::test::writeFile(p, deepBinaryPlist(200000));
         return true;
       },
       fs::file_type::regular},
      {"64 MiB file",
       [](const fs::path& p) {
         // Growing the file fills it with zeros, so it starts like XML, reports 64 MiB and usually
         // takes little real disk space.
         velmora::test::writeFile(p, "<?xml");
         fs::resize_file(p, 64u << 20);
         return true;
       },
       fs::file_type::regular},
      {"truncated settings",
       [&](const fs::path& p) {
         // Half of a valid document: the start parses, but the closing tags are missing, so none
         // of the settings may be taken over.
         velmora::test::writeFile(p, sixSettings.substr(0, sixSettings.size() / 2));
         return true;
       },
       fs::file_type::regular},
      {"another user's file",
       [&](const fs::path& p) {
         velmora::test::writeFile(p, sixSettings);
         // Giving a file away takes root, so for other users this returns false and the case is
         // skipped.
         return ::geteuid() == 0 && ::chown(p.c_str(), 65534, 65534) == 0;
       },
       fs::file_type::regular},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velmora::test::TempDir dir;
    const fs::path file = dir / "defaults.plist";
    if (!c.make(file)) continue;
    // Only regular files are measured, because file_size follows links and reports an error for a
    // fifo or a directory.
    const auto originalSize = c.kept == fs::file_type::regular ? fs::file_size(file) : 0;
    // Contents are kept for comparison below 4 MiB. Both deep files fit, at about 3 MB and 1.8 MB,
    // while the 64 MiB file is compared by size alone.
    const std::string original =
        c.kept == fs::file_type::regular && originalSize < (4u << 20) ? velmora::test::readFile(file) : "";

    // Empty at first, so that the constructor can run on the guarded thread while the object
    // itself lives here.
    std::optional<UserDefaults> d;
    // A plain blocking open of a fifo waits for a writer, and /dev/zero has no end, so
    // construction itself is put under a time limit.
    ASSERT_TRUE(finishesWithin(std::chrono::seconds(30), [&] { d.emplace(file); }));
    EXPECT_FALSE(d->hasObject("alwaysOnTop"));
    EXPECT_TRUE(d->unreadableReason().has_value());
    // Reading alone changes nothing on disk.
    EXPECT_EQ(fs::symlink_status(file).type(), c.kept);
    EXPECT_TRUE(entriesWith(dir.path(), ".damaged-").empty());

    std::vector<std::string> notices;
    auto token = d->observeKeptFile([&](const std::string& notice) { notices.push_back(notice); });
    // This first save is what moves the odd file aside. The observer is registered before it, or
    // the notice would be missed.
    ASSERT_TRUE(d->set("alwaysOnTop", PlistValue(false)));
    const auto kept = entriesWith(dir.path(), "defaults.plist.damaged-");
    ASSERT_EQ(kept.size(), 1u);
    // symlink_status does not follow links, so this shows that the link itself was moved and not a
    // copy of its target.
    EXPECT_EQ(fs::symlink_status(kept[0]).type(), c.kept);
    if (c.kept == fs::file_type::regular) {
      EXPECT_EQ(fs::file_size(kept[0]), originalSize);
    }
    if (!original.empty()) {
      EXPECT_EQ(velmora::test::readFile(kept[0]), original);
    }
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find(kept[0].string()), std::string::npos) << notices[0];
    EXPECT_EQ(d->keptFileNotice(), notices[0]);
    // Told once: later saves keep nothing more.
    ASSERT_TRUE(d->set("wdaPort", PlistValue(1)));
    EXPECT_EQ(notices.size(), 1u);
    EXPECT_EQ(entriesWith(dir.path(), ".damaged-").size(), 1u);

    UserDefaults again(file);
    EXPECT_FALSE(again.unreadableReason().has_value());
    EXPECT_EQ(again.boolForKey("alwaysOnTop"), false);
    // boolForKey also gives false for an absent key; only this check proves that the false was
    // stored.
    EXPECT_TRUE(again.hasObject("alwaysOnTop"));
  }
}

TEST(UserDefaults, AKeptFileNeverReplacesAnEarlierOne) {
  velmora::test::TempDir dir;
  const fs::path file = dir / "defaults.plist";
  // Both rounds use the same path and follow each other at once, so the two kept names may be
  // formed within the same second and still have to differ.
  for (const char* damage : {"first damage", "second damage"}) {
    velmora::test::writeFile(file, damage);
    UserDefaults d(file);
    ASSERT_TRUE(d.set("k", PlistValue(1)));
  }
  // Compares contents, because the kept names depend on the time. The two texts differ, so a lost
  // file shows up as a missing element.
  std::set<std::string> kept;
  for (const auto& path : entriesWith(dir.path(), ".damaged-")) kept.insert(velmora::test::readFile(path));
  EXPECT_EQ(kept, (std::set<std::string>{"first damage", "second damage"}));
}

// A writer killed between naming its temporary file and the rename leaves
// it; the next start removes those whose writer is gone.
TEST(UserDefaults, TemporariesOfDeadWritersGoAtStartAndALiveWritersStay) {
  velmora::test::TempDir dir;
  const fs::path file = dir / "defaults.plist";
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  // Until it is reaped, the ended child is a zombie that still holds its pid and would answer a
  // signal check as if alive.
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const auto planted = [&](const std::string& suffix) { return dir / ("defaults.plist.tmp-" + suffix); };
  velmora::test::writeFile(planted(std::to_string(dead)), "half a save");
  // The parent of the test process is a running process other than this one, so its pid can play
  // the live writer.
  velmora::test::writeFile(planted(std::to_string(::getppid())), "a save in progress");
  // The suffix is not a pid, so the file cannot be tied to a dead writer and has to stay.
  velmora::test::writeFile(planted("notes"), "not ours");
  UserDefaults d(file);
  EXPECT_FALSE(fs::exists(planted(std::to_string(dead))));
  EXPECT_TRUE(fs::exists(planted(std::to_string(::getppid()))));
  EXPECT_TRUE(fs::exists(planted("notes")));
}

TEST(UserDefaults, KillsDuringSavesLeaveAWholeFileAndNoTemporaryAfterTheNextStart) {
  velmora::test::TempDir dir;
  const fs::path file = dir / "defaults.plist";
  // 256 KiB makes each save take longer, which gives the kill a better chance of landing in the
  // middle of one.
  const Bytes blob(256 * 1024, 0x5A);
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 30; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t writer = ::fork();
    if (writer == 0) {
      ::close(ready[0]);
      UserDefaults d(file);
      for (std::int64_t n = 0;; ++n) {
        (void)d.set("blob", PlistValue(blob));
        (void)d.set("round", PlistValue(static_cast<long long>(n)));
        // Sent only after both first sets have returned, so the parent does not kill a writer
        // before a blob has been saved.
        if (n == 0) (void)!::write(ready[1], "r", 1);
      }
    }
    ASSERT_GT(writer, 0);
    ::close(ready[1]);
    char byte = 0;
    // The parent has closed its own write end, so a child that dies early gives end of file here,
    // and the check fails instead of hanging.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    // Waits between 0 and 19999 microseconds, so that over 30 rounds the kill falls at different
    // points of a save.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    ::kill(writer, SIGKILL);
    // Reaped before the next round, so the next writer finds this one's pid gone when it starts.
    ASSERT_EQ(::waitpid(writer, nullptr, 0), writer);
  }
  // Opening the file is the next start that removes the last writer's temporary, so it must come
  // before the check for leftovers.
  UserDefaults after(file);
  EXPECT_FALSE(after.unreadableReason().has_value());
  EXPECT_EQ(after.dataForKey("blob"), blob);
  EXPECT_TRUE(entriesWith(dir.path(), ".tmp-").empty());
}

// The failure reaches the caller with its reason; memory keeps what the
// file holds, and the observers hear of a failure, not of a change.
TEST(UserDefaults, AChangeThatCannotBeStoredIsTakenBackAndSaysWhy) {
  using velmora::test::PrivateMounts;
  // Only the inside case goes on to mount anything. After ranInside the body is not repeated here.
  switch (velmora::test::rerunWithPrivateMounts()) {
    case PrivateMounts::unavailable: GTEST_SKIP() << "needs root and unshare";
    case PrivateMounts::ranInside: return;
    case PrivateMounts::inside: break;
  }
  struct Case {
    const char* name;
    bool readOnly;
    const char* reason;
  };
  for (const Case& c :
       {Case{"read-only", true, "the settings folder is read-only"}, Case{"full", false, "the disk is full"}}) {
    SCOPED_TRACE(c.name);
    velmora::test::TempDir top;
    const fs::path folder = top / "config";
    std::string error;
    ASSERT_TRUE(velmora::test::mountTmpfs(folder, 64 * 1024, error)) << error;
    UserDefaults d(folder / "defaults.plist");
    ASSERT_TRUE(d.set("alwaysOnTop", PlistValue(true)));
    // Both values are saved while the folder still accepts writes; they are the state that the
    // failed changes below must return to.
    ASSERT_TRUE(d.set("gone", PlistValue(1)));
    if (c.readOnly) ASSERT_TRUE(velmora::test::remountTmpfs(folder, true, error)) << error;
    else ASSERT_GT(velmora::test::fillDisk(folder), 0u);
    // The observers are registered after the two good saves, so the lists hold only what the
    // failing changes announce.
    std::vector<std::string> changed, failed;
    auto changes = d.observe([&](const std::string& key) { changed.push_back(key); });
    auto failures = d.observeStoreFailures(
        [&](const std::string& key, const std::string& reason) { failed.push_back(key + ": " + reason); });

    auto set = d.set("alwaysOnTop", PlistValue(false));
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), c.reason);
    EXPECT_TRUE(d.boolForKey("alwaysOnTop"));
    // This key had no earlier value, so taking the change back means that the key is absent again.
    auto added = d.set("fresh", PlistValue(1));
    ASSERT_FALSE(added);
    EXPECT_FALSE(d.hasObject("fresh"));
    auto removed = d.removeObject("gone");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), c.reason);
    EXPECT_TRUE(d.hasObject("gone"));
    EXPECT_TRUE(changed.empty());
    // One entry for each failed change, in call order, and removals are reported the same way as
    // sets.
    EXPECT_EQ(failed, (std::vector<std::string>{std::string("alwaysOnTop: ") + c.reason,
                                                std::string("fresh: ") + c.reason, std::string("gone: ") + c.reason}));
    // Read from disk by a new instance: the failed saves left the earlier file whole, with its old
    // value.
    UserDefaults reread(folder / "defaults.plist");
    EXPECT_TRUE(reread.boolForKey("alwaysOnTop"));
    EXPECT_FALSE(reread.unreadableReason().has_value());
    EXPECT_TRUE(entriesWith(folder, ".tmp-").empty());
    ::umount2(folder.c_str(), MNT_DETACH);
  }
}
