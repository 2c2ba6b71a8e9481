/*
 * Holds the settings dictionary in memory and mirrors it to one property-list file. Construction
 * clears temporary files of dead writers, then loads the file. A change edits values_ under
 * mutex_, writes the whole dictionary while still holding the lock, undoes the edit if the write
 * failed, and posts the outcome after unlocking. If loading left a reason in unreadable_, the
 * first save moves the old file aside before writing, and the notice travels through
 * keptToAnnounce_ to the change that triggered it.
 */
#include "Platform/Storage/UserDefaults.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QStandardPaths>
#include <QtGlobal>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <utility>

#include "Platform/Core/FileSafety.h"

namespace velmora {

namespace {

const char* const kChanged = "UserDefaultsDidChange";
const char* const kStoreFailed = "UserDefaultsStoreFailed";
const char* const kKeptFile = "UserDefaultsKeptUnreadableFile";
const char* const kTemporaryInfix = ".tmp-";

// The reason a write failed, as the user reads it after "Could not save".
std::string defaultsStoreFailure(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT: return "the disk is full";
    case EROFS: return "the settings folder is read-only";
    case EACCES:
    case EPERM: return "the settings folder may not be written";
    default: return std::strerror(error);
  }
}

// Returns false with errno set, which the caller reads as the reason. A short write is normal: if
// 4096 of 10000 bytes went out, the next round starts at offset 4096 with 5904 left.
bool writeWholeDefaults(int fd, const Bytes& data) {
  std::size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // A write of zero bytes sets no errno, so one is supplied; otherwise the caller would report a
    // stale code.
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

// Makes a rename in the folder survive a power loss, because fsync on a file need not cover its
// directory entry. Best effort: a failure here is not reported.
void syncDefaultsFolder(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// A bare name such as defaults.plist has an empty parent path, which open() would reject.
std::filesystem::path defaultsFolderOf(const std::filesystem::path& file) {
  return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

std::string lowercase(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Skips leading blanks and one plus sign, which std::from_chars does not accept itself. Reading
// stops at the first character that does not belong to the number, so " +12px" gives 12, while
// "px" gives nothing.
std::optional<double> parseNumber(const std::string& text) {
  std::size_t start = text.find_first_not_of(" \t\n");
  if (start == std::string::npos) return std::nullopt;
  double value = 0;
  auto begin = text.data() + start;
  if (*begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, text.data() + text.size(), value);
  if (ec != std::errc()) return std::nullopt;
  return value;
}

std::string numberText(double v) {
  char buf[64];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, ptr);
}

}  // namespace

std::filesystem::path UserDefaults::standardPath() {
  if (const char* env = std::getenv("VELMORA_DEFAULTS_FILE"); env && *env) return env;
  QString base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  return std::filesystem::path(base.toStdString()) / "Velmora" / "defaults.plist";
}

UserDefaults& UserDefaults::standard() {
  static UserDefaults* instance = new UserDefaults(standardPath());
  return *instance;
}

UserDefaults::UserDefaults(std::filesystem::path file) : path_(std::move(file)) {
  removeDeadWritersTemporaries();
  reload();
}

void UserDefaults::reload() {
  PlistValue::Dictionary loaded;
  std::optional<std::string> unreadable;
  struct stat st {};
  // Only ENOENT means that there is no file and the store simply starts empty. After any other
  // lstat failure the read is still tried, so that its error can end up in unreadable_.
  const bool present = ::lstat(path_.c_str(), &st) == 0 || errno != ENOENT;
  std::string error;
  if (present) {
    // A linked settings folder is the user's own arrangement; the file itself is taken only as itself.
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::canonical(defaultsFolderOf(path_), ec);
    if (ec) folder = defaultsFolderOf(path_);
    auto data = readPrivateFile(folder, path_.filename().string(), maximumFileBytes, error);
    if (!data) {
      // Nothing is partly loaded: after a refused read, a parse error or a top-level value that is
      // not a dictionary, loaded stays empty. A file of zero bytes is no error and gives an empty
      // store.
      unreadable = error;
    } else if (!data->empty()) {
      auto parsed = Plist::parse(ByteSpan(reinterpret_cast<const std::uint8_t*>(data->data()), data->size()));
      if (parsed && parsed->isDictionary()) loaded = std::move(*parsed->asDictionary());
      else unreadable = parsed ? std::string("not a dictionary") : parsed.error();
    }
    if (unreadable) qWarning("UserDefaults: ignoring unreadable defaults file %s", path_.c_str());
  }
  std::lock_guard lock(mutex_);
  values_ = std::move(loaded);
  unreadable_ = std::move(unreadable);
  keptNotice_.reset();
}

std::optional<std::string> UserDefaults::unreadableReason() const {
  std::lock_guard lock(mutex_);
  return unreadable_;
}

std::optional<std::string> UserDefaults::keptFileNotice() const {
  std::lock_guard lock(mutex_);
  return keptNotice_;
}

std::optional<PlistValue> UserDefaults::object(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

// A number is true unless it is 0. Text is true for yes or true in any case, or for a number other
// than 0, so "YES" and "2" are true, "no" and "0" false. A missing key gives false.
bool UserDefaults::boolForKey(const std::string& key) const {
  auto v = object(key);
  if (!v) return false;
  if (auto b = v->asBool()) return *b;
  if (auto n = v->asNumber()) return *n != 0;
  if (auto s = v->asString()) {
    std::string t = lowercase(*s);
    if (t == "yes" || t == "true") return true;
    auto n = parseNumber(t);
    return n && *n != 0;
  }
  return false;
}

// An integer is taken first so that it does not pass through a double, which is exact only up to
// 2^53. Fractions are cut towards zero: "3.9" gives 3 and "-3.9" gives -3.
std::int64_t UserDefaults::integerForKey(const std::string& key) const {
  auto v = object(key);
  if (!v) return 0;
  if (auto i = v->asInteger()) return *i;
  if (auto b = v->asBool()) return *b ? 1 : 0;
  std::optional<double> d = v->asNumber();
  if (!d) {
    if (auto s = v->asString()) d = parseNumber(*s);
  }
  if (!d || !std::isfinite(*d)) return 0;
  return static_cast<std::int64_t>(*d);
}

double UserDefaults::doubleForKey(const std::string& key) const {
  auto v = object(key);
  if (!v) return 0;
  if (auto n = v->asNumber()) return *n;
  if (auto b = v->asBool()) return *b ? 1 : 0;
  if (auto s = v->asString()) return parseNumber(*s).value_or(0);
  return 0;
}

std::optional<std::string> UserDefaults::stringForKey(const std::string& key) const {
  auto v = object(key);
  if (!v) return std::nullopt;
  if (auto s = v->asString()) return *s;
  if (auto i = v->asInteger()) return std::to_string(*i);
  if (auto d = v->asNumber()) return numberText(*d);
  if (auto b = v->asBool()) return *b ? "1" : "0";
  return std::nullopt;
}

std::optional<Bytes> UserDefaults::dataForKey(const std::string& key) const {
  auto v = object(key);
  if (!v) return std::nullopt;
  if (auto d = v->asData()) return *d;
  return std::nullopt;
}

UserDefaults::StoreResult UserDefaults::set(const std::string& key, PlistValue value) {
  StoreResult stored;
  std::optional<std::string> kept;
  {
    std::lock_guard lock(mutex_);
    std::optional<PlistValue> previous;
    // The old value is moved out because its entry is overwritten at once. If the save fails it
    // goes back, and a key that was new is erased.
    if (auto it = values_.find(key); it != values_.end()) previous = std::move(it->second);
    values_.insert_or_assign(key, std::move(value));
    stored = saveLocked();
    if (!stored) {
      if (previous) values_.insert_or_assign(key, std::move(*previous));
      else values_.erase(key);
    }
    // Taken out even when the save failed, because the file may have been moved aside before the
    // failure. The exchange leaves the field empty, so a notice is announced by one change only.
    kept = std::exchange(keptToAnnounce_, std::nullopt);
  }
  announce(key, stored, kept);
  return stored;
}

UserDefaults::StoreResult UserDefaults::removeObject(const std::string& key) {
  StoreResult stored;
  std::optional<std::string> kept;
  {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    // Removing an absent key counts as stored: nothing is written and no observer is called.
    if (it == values_.end()) return {};
    PlistValue previous = std::move(it->second);
    values_.erase(it);
    stored = saveLocked();
    if (!stored) values_.insert_or_assign(key, std::move(previous));
    kept = std::exchange(keptToAnnounce_, std::nullopt);
  }
  announce(key, stored, kept);
  return stored;
}

// Outside the lock: an observer may read the defaults again.
void UserDefaults::announce(const std::string& key, const StoreResult& stored, const std::optional<std::string>& kept) {
  if (kept) observers_.post(kKeptFile, nullptr, {{"notice", *kept}});
  if (stored) observers_.post(kChanged, nullptr, {{"key", key}});
  else observers_.post(kStoreFailed, nullptr, {{"key", key}, {"reason", stored.error()}});
}

ObserverToken UserDefaults::observe(std::function<void(const std::string& key)> handler) {
  return observers_.addObserver(kChanged, [handler = std::move(handler)](const Notification& n) {
    handler(std::any_cast<std::string>(n.userInfo.at("key")));
  });
}

ObserverToken UserDefaults::observeStoreFailures(
    std::function<void(const std::string& key, const std::string& reason)> handler) {
  return observers_.addObserver(kStoreFailed, [handler = std::move(handler)](const Notification& n) {
    handler(std::any_cast<std::string>(n.userInfo.at("key")), std::any_cast<std::string>(n.userInfo.at("reason")));
  });
}

ObserverToken UserDefaults::observeKeptFile(std::function<void(const std::string& notice)> handler) {
  return observers_.addObserver(kKeptFile, [handler = std::move(handler)](const Notification& n) {
    handler(std::any_cast<std::string>(n.userInfo.at("notice")));
  });
}

// A writer killed between naming its temporary file and the rename leaves
// it behind; the pid in its name tells whether that writer still runs.
void UserDefaults::removeDeadWritersTemporaries() const {
  // For defaults.plist the prefix is "defaults.plist.tmp-" and the rest must be a whole number:
  // defaults.plist.tmp-4711 gives 4711, while defaults.plist.tmp-47x is left alone.
  const std::string prefix = path_.filename().string() + kTemporaryInfix;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(defaultsFolderOf(path_), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string digits = name.substr(prefix.size());
    pid_t pid = 0;
    auto [ptr, parsed] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    // Zero and negative numbers must not reach kill(), where they address process groups instead
    // of one process.
    if (parsed != std::errc() || ptr != digits.data() + digits.size() || pid <= 0) continue;
    // Signal 0 only tests for existence. ESRCH alone proves that the writer is gone; EPERM means
    // that it runs but may not be signalled. A file with this process's own pid is not spared.
    if (pid != ::getpid() && (::kill(pid, 0) == 0 || errno != ESRCH)) continue;
    // Only a plain file: the name alone does not make it ours.
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(it->path().c_str());
  }
}

// The unreadable file keeps its name with the time it was put aside, and
// never replaces an earlier one of the same second.
UserDefaults::StoreResult UserDefaults::keepUnreadableFileLocked() {
  // Needs mutex_ held and unreadable_ set, because the notice below quotes the reason.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::string base = path_.string() + ".damaged-" + stamp;
  std::string kept = base;
  for (int n = 1;; ++n) {
    // Tries up to 100 names: the plain stamp, then -1 to -99. RENAME_NOREPLACE makes the check and
    // the rename one step, so a file that appears in between is not overwritten.
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) == 0) break;
    if (errno == ENOENT) {
      unreadable_.reset();  // gone meanwhile: nothing to keep
      return {};
    }
    if (errno != EEXIST || n > 99) {
      const int error = errno;
      qWarning("UserDefaults: cannot keep unreadable %s: %s", path_.c_str(), std::strerror(error));
      return std::unexpected(defaultsStoreFailure(error));
    }
    kept = base + "-" + std::to_string(n);
  }
  syncDefaultsFolder(defaultsFolderOf(path_));
  qWarning("UserDefaults: kept unreadable defaults file as %s", kept.c_str());
  keptNotice_ = "Velmora could not read its settings file (" + *unreadable_ +
                "), so it started with default settings. The old file was kept as " + kept + ".";
  unreadable_.reset();
  // keptNotice_ stays readable until the next reload, while this copy is handed out once, by the
  // change in progress.
  keptToAnnounce_ = keptNotice_;
  return {};
}

// Needs mutex_ held. A failure before the final rename leaves the file at path_ as it was, apart
// from an unreadable one already moved aside.
UserDefaults::StoreResult UserDefaults::saveLocked() {
  const std::filesystem::path dir = defaultsFolderOf(path_);
  std::string error;
  if (!createPrivateDirectories(dir, error)) {
    qWarning("UserDefaults: cannot save %s: %s", path_.c_str(), error.c_str());
    return std::unexpected(defaultsStoreFailure(errno ? errno : ENOTDIR));
  }
  if (unreadable_) {
    if (auto kept = keepUnreadableFileLocked(); !kept) return kept;
  }
  Bytes data = Plist::toBinary(PlistValue(values_));
  // What the next launch cannot read must not replace what it can.
  if (auto readBack = Plist::parse(data); !readBack) {
    qWarning("UserDefaults: cannot save %s: the written settings do not read back (%s)", path_.c_str(),
             readBack.error().c_str());
    return std::unexpected(defaultsStoreFailure(EILSEQ));
  }
  // Write a sibling file and rename it over the old one, so that a crash
  // never leaves a half-written defaults file. The sibling has no name until
  // it is whole, so a writer killed while writing leaves nothing behind.
  const std::string tmp = path_.string() + kTemporaryInfix + std::to_string(::getpid());
  // The anonymous file is named through /proc; without it, or on a file
  // system without such files, the sibling is named from the start.
  bool anonymous = ::access("/proc/self/fd", X_OK) == 0;
  int fd = anonymous ? ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600) : -1;
  // Only errors that point to missing O_TMPFILE support lead to the named file; a full disk, for
  // example, is reported as it is. O_EXCL needs the name to be free, hence the unlink.
  if (fd < 0 && (!anonymous || errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    anonymous = false;
    ::unlink(tmp.c_str());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd < 0) {
    const int failure = errno;
    qWarning("UserDefaults: cannot write %s", tmp.c_str());
    return std::unexpected(defaultsStoreFailure(failure));
  }
  int failure = 0;
  // The data must reach the disk before the rename, or a power loss could leave the final name on
  // an incomplete file.
  if (!writeWholeDefaults(fd, data) || ::fsync(fd) != 0) failure = errno;
  // linkat cannot replace an existing name, so a leftover is removed first. Only then does the
  // anonymous file get the name that rename needs.
  if (!failure && anonymous) {
    ::unlink(tmp.c_str());
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) != 0) failure = errno;
  }
  ::close(fd);
  if (!failure && ::rename(tmp.c_str(), path_.c_str()) != 0) failure = errno;
  if (failure) {
    ::unlink(tmp.c_str());
    qWarning("UserDefaults: cannot save %s", path_.c_str());
    return std::unexpected(defaultsStoreFailure(failure));
  }
  syncDefaultsFolder(dir);
  return {};
}

}  // namespace velmora
