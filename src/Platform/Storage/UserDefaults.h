#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Queues/NotificationCenter.h"
#include "Platform/Storage/PlistValue.h"

namespace velmora {

// A typed key-value store kept as one property-list file, written atomically
// after each change. The readers follow the conventions of the platform's
// defaults: Booleans, numbers and their text forms convert where they can.
// What memory holds is what the file holds: a change that cannot be written
// is taken back and reported. A file that could not be read is never written
// over; the first save moves it aside and says where.
class UserDefaults {
 public:
  // Nothing when stored, otherwise why not, in words for the user
  // ("the disk is full").
  using StoreResult = std::expected<void, std::string>;

  // Refused beyond this size; a defaults file holds a few kilobytes.
  static constexpr std::size_t maximumFileBytes = 16u << 20;
  // $VELMORA_DEFAULTS_FILE when set, otherwise Velmora/defaults.plist under the XDG config home.
  static UserDefaults& standard();
  static std::filesystem::path standardPath();

  explicit UserDefaults(std::filesystem::path file);

  std::optional<PlistValue> object(const std::string& key) const;
  bool hasObject(const std::string& key) const { return object(key).has_value(); }
  bool boolForKey(const std::string& key) const;
  std::int64_t integerForKey(const std::string& key) const;
  double doubleForKey(const std::string& key) const;
  std::optional<std::string> stringForKey(const std::string& key) const;
  std::optional<Bytes> dataForKey(const std::string& key) const;

  StoreResult set(const std::string& key, PlistValue value);
  StoreResult removeObject(const std::string& key);

  // Called on the writing thread after a key changed; the argument is the key.
  [[nodiscard]] ObserverToken observe(std::function<void(const std::string& key)> handler);
  // Called on the writing thread when a change of `key` could not be stored
  // and was taken back; `reason` is the StoreResult's text.
  [[nodiscard]] ObserverToken observeStoreFailures(
      std::function<void(const std::string& key, const std::string& reason)> handler);
  // Called on the writing thread when an unreadable file was moved aside,
  // with the words that tell the user; afterwards also keptFileNotice().
  [[nodiscard]] ObserverToken observeKeptFile(std::function<void(const std::string& notice)> handler);

  // Why the file at path() could not be read at the last reload, if it could not.
  std::optional<std::string> unreadableReason() const;
  // What was kept where, once an unreadable file has been moved aside.
  std::optional<std::string> keptFileNotice() const;

  const std::filesystem::path& path() const { return path_; }
  // Reads the file again, replacing what is held in memory (the kept-file notice too).
  void reload();

 private:
  StoreResult saveLocked();
  StoreResult keepUnreadableFileLocked();
  void removeDeadWritersTemporaries() const;
  void announce(const std::string& key, const StoreResult& stored, const std::optional<std::string>& kept);

  std::filesystem::path path_;
  mutable std::mutex mutex_;
  PlistValue::Dictionary values_;
  std::optional<std::string> unreadable_;
  std::optional<std::string> keptNotice_;
  std::optional<std::string> keptToAnnounce_;
  NotificationCenter observers_;
};

}  // namespace velmora
