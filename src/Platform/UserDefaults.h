#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/NotificationCenter.h"
#include "Platform/PlistValue.h"

namespace velmora {

// A typed key-value store kept as one property-list file, written atomically
// after each change. The readers follow the conventions of the platform's
// defaults: Booleans, numbers and their text forms convert where they can.
class UserDefaults {
 public:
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

  void set(const std::string& key, PlistValue value);
  void removeObject(const std::string& key);

  // Called on the writing thread after a key changed; the argument is the key.
  [[nodiscard]] ObserverToken observe(std::function<void(const std::string& key)> handler);

  const std::filesystem::path& path() const { return path_; }
  // Reads the file again, replacing what is held in memory.
  void reload();

 private:
  void saveLocked() const;

  std::filesystem::path path_;
  mutable std::mutex mutex_;
  PlistValue::Dictionary values_;
  NotificationCenter observers_;
};

}  // namespace velmora
