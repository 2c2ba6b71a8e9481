/*
 * Keeps settings in a dictionary and stores them as one property-list file. The constructor loads
 * the file; after that the typed readers work from values_ alone, each copying one value out
 * through object(). A change edits values_ and saves the whole dictionary under mutex_, then posts
 * the key with the lock released, so an observer can read the store without a deadlock. A failed
 * save is logged, not returned to the caller.
 */
#include "Platform/UserDefaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QStandardPaths>
#include <QtGlobal>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>

namespace velmora {

namespace {

const char* const kChanged = "UserDefaultsDidChange";

std::string lowercase(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF, which a signed char yields for bytes above 127.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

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

// Without a precision, std::to_chars writes the shortest text that reads back to the same double,
// 0.1 as "0.1" and 2.0 as "2", and 64 characters are more than it needs.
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
  // Created on first use and never deleted, so it can still be used while other static objects are
  // destroyed at exit.
  static UserDefaults* instance = new UserDefaults(standardPath());
  return *instance;
}

UserDefaults::UserDefaults(std::filesystem::path file) : path_(std::move(file)) { reload(); }

void UserDefaults::reload() {
  PlistValue::Dictionary loaded;
  std::ifstream in(path_, std::ios::binary);
  if (in) {
    Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!data.empty()) {
      auto parsed = Plist::parse(data);
      // A file that is absent, empty or not a dictionary leaves loaded empty, so a reload then
      // drops what memory held before.
      if (parsed && parsed->isDictionary()) {
        loaded = *parsed->asDictionary();
      } else {
        qWarning("UserDefaults: ignoring unreadable defaults file %s", path_.c_str());
      }
    }
  }
  std::lock_guard lock(mutex_);
  values_ = std::move(loaded);
}

std::optional<PlistValue> UserDefaults::object(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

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

std::int64_t UserDefaults::integerForKey(const std::string& key) const {
  auto v = object(key);
  if (!v) return 0;
  if (auto i = v->asInteger()) return *i;
  if (auto b = v->asBool()) return *b ? 1 : 0;
  std::optional<double> d = v->asNumber();
  if (!d) {
    if (auto s = v->asString()) d = parseNumber(*s);
  }
  // parseNumber() can return infinity or NaN for text such as "inf" or "nan"; neither has an
  // integer value, so both give 0.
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
  // Asked before the general number so that a large integer keeps all its digits instead of being
  // rounded to a double.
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

void UserDefaults::set(const std::string& key, PlistValue value) {
  {
    std::lock_guard lock(mutex_);
    values_.insert_or_assign(key, std::move(value));
    saveLocked();
  }
  observers_.post(kChanged, nullptr, {{"key", key}});
}

void UserDefaults::removeObject(const std::string& key) {
  {
    std::lock_guard lock(mutex_);
    // Removing an absent key writes no file and calls no observer.
    if (values_.erase(key) == 0) return;
    saveLocked();
  }
  observers_.post(kChanged, nullptr, {{"key", key}});
}

ObserverToken UserDefaults::observe(std::function<void(const std::string& key)> handler) {
  return observers_.addObserver(kChanged, [handler = std::move(handler)](const Notification& n) {
    // std::any_cast needs the exact type that was posted, here std::string; a char pointer would
    // throw std::bad_any_cast.
    handler(std::any_cast<std::string>(n.userInfo.at("key")));
  });
}

void UserDefaults::saveLocked() const {
  std::error_code ec;
  std::filesystem::path dir = path_.parent_path();
  // The mode is narrowed to the owner only for a folder found absent here; an existing one keeps
  // its permissions.
  if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0700);
  }
  Bytes data = Plist::toBinary(PlistValue(values_));
  // Write a sibling file and rename it over the old one, so that a crash
  // never leaves a half-written defaults file.
  std::string tmp = path_.string() + ".tmp-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    qWarning("UserDefaults: cannot write %s", tmp.c_str());
    return;
  }
  std::size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // A short count after the loop means that a write failed. The old file is replaced only once all
  // bytes are written and synced; otherwise the temporary file is removed.
  bool ok = written == data.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path_.c_str()) != 0) {
    ::unlink(tmp.c_str());
    qWarning("UserDefaults: cannot save %s", path_.c_str());
  }
}

}  // namespace velmora
