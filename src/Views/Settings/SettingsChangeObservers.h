#pragma once

#include <QObject>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velmora {

class AppSettings;
class Logger;

// The settings page's watchers of the stored preferences: while the page is
// shown, each change of a watched preference (from anywhere) is logged; a
// string outside its allowed set, or a visible-command limit outside 1...10,
// is put back to its fallback; the trackpad experiment's changes go to the
// event log and the appearance is applied. The value present when the
// watchers start is not a change.
class SettingsChangeObservers : public QObject {
  Q_OBJECT

 public:
  using Value = std::variant<bool, std::int64_t, std::string>;

  struct Row {
    std::string key;
    const Logger& (*logger)();
    // Logs the accepted value.
    std::function<void(const Value&)> logChanged;
    // The value to store instead, when the new one is not allowed.
    std::function<std::optional<Value>(const Value&)> repair;
    // Logs the rejected value and its replacement.
    std::function<void(const Value& requested, const Value& applied)> logSanitized;
    std::function<void(const Value&)> action;
  };

  explicit SettingsChangeObservers(AppSettings& settings, QObject* parent = nullptr);

  // The eighteen watched preferences, in the page's order.
  const std::vector<Row>& rows() const { return rows_; }

 private:
  void handle(const std::string& key);
  Value read(const std::string& key) const;
  void write(const std::string& key, const Value& value);

  AppSettings& settings_;
  std::vector<Row> rows_;
  std::map<std::string, Value> last_;
};

}  // namespace velmora
