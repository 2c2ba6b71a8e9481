/*
 * Logs changes of watched settings and puts a permitted value back when a stored one is not
 * allowed. A table holds one row per key with its log functions, an optional repair check and an
 * optional action. The constructor records a starting value for each row; handle then runs on
 * every AppSettings::changed and compares against the last value seen. A value in need of repair
 * is logged as sanitized and its replacement is written later through the main queue, so it
 * arrives as a change of its own.
 */
#include "Views/Settings/SettingsChangeObservers.h"

#include <QPointer>
#include <algorithm>

#include "App/AppSettings.h"
#include "Platform/Queues/MainQueue.h"
#include "Shared/EasyAirPlayQuality.h"
#include "Utilities/FrameDropDiagnostics.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

using Value = SettingsChangeObservers::Value;
using Row = SettingsChangeObservers::Row;

std::string text(const Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  return std::to_string(std::get<std::int64_t>(v));
}

// A row's value always holds the type its setting is read as.
template <typename T>
std::function<void(const Value&)> changed(const Logger& (*logger)(), LogFormatString<T> format) {
  // Keeps the function that returns the logger, so the logger is fetched only when a line is
  // written.
  return [logger, format](const Value& v) {
    if (const T* value = std::get_if<T>(&v)) logger().info(format, *value);
  };
}

template <typename T>
std::function<void(const Value&, const Value&)> sanitized(const Logger& (*logger)(), LogFormatString<T, T> format) {
  // Logs the pair only if both values hold the row's type; a mismatch is passed over without
  // throwing.
  return [logger, format](const Value& requested, const Value& applied) {
    const T* r = std::get_if<T>(&requested);
    const T* a = std::get_if<T>(&applied);
    if (r && a) logger().info(format, *r, *a);
  };
}

std::function<std::optional<Value>(const Value&)> allowed(const AppSettings::Choice& choice) {
  // An empty result means the value may stay; otherwise the result is the replacement. The choice
  // is captured by reference and must outlive the row. std::get throws for other types, so this
  // check suits string settings only.
  return [&choice](const Value& v) -> std::optional<Value> {
    const std::string& s = std::get<std::string>(v);
    if (std::find(choice.allowedValues.begin(), choice.allowedValues.end(), s) != choice.allowedValues.end())
      return std::nullopt;
    return Value(choice.defaultValue);
  };
}

std::function<void(const Value&)> trackpadRecord(const char* reason, const char* detail) {
  // The two pointers are kept, not the text, so callers must pass strings that live as long as the
  // row, as literals do.
  return [reason, detail](const Value& v) {
    FrameDropDiagnostics::shared().recordLifecycle("easyTrackpadGesture", "settingChanged", reason, {{detail, text(v)}},
                                                   "info");
  };
}

template <typename T>
Row plain(std::string key, const Logger& (*logger)(), LogFormatString<T> format) {
  // With no repair function, handle goes straight to the changed line, so the empty sanitized
  // logger is not called.
  return {std::move(key), logger, changed<T>(logger, format), nullptr, nullptr, nullptr};
}

Row choice(std::string key, const Logger& (*logger)(), LogFormatString<std::string> changedFormat,
           LogFormatString<std::string, std::string> sanitizedFormat, const AppSettings::Choice& set,
           std::function<void(const Value&)> action = nullptr) {
  return {std::move(key),
          logger,
          changed<std::string>(logger, changedFormat),
          allowed(set),
          sanitized<std::string>(logger, sanitizedFormat),
          std::move(action)};
}

std::vector<Row> makeRows() {
  const auto ui = &VelmoraLogger::ui;
  const auto easy = &VelmoraLogger::easyMode;
  // Positions matter here: further down, rows[5] must be the trackpad switch and rows.back() the
  // AirPlay quality. A row added before the switch or after the last entry would give those
  // functions to the wrong key.
  std::vector<Row> rows{
      plain<bool>("alwaysOnTop", ui, "[Settings] Always on Top changed enabled=%{bool}d"),
      plain<bool>("bluetoothAutoConnect", ui, "[Settings] Bluetooth auto-connect changed enabled=%{bool}d"),
      plain<bool>("easyMouseClutchMode", easy, "[Settings] Easy clutch mode changed enabled=%{bool}d"),
      plain<bool>("easyLiveMouse", easy, "[Settings] Easy live mouse changed enabled=%{bool}d"),
      plain<bool>("easyHideLocalCursor", easy, "[Settings] Easy hide local cursor changed enabled=%{bool}d"),
      plain<bool>("easyTrackpadSwipeToDragEnabled", easy,
                  "[Settings] Easy trackpad swipe to drag experiment changed enabled=%{bool}d"),
      choice("easyTrackpadSwipeToDragMode", easy, "[Settings] Easy trackpad swipe mode changed mode=%{public}s",
             "[Settings] Easy trackpad swipe mode sanitized requested=%{public}s applied=%{public}s",
             AppSettings::EasyTrackpadSwipeToDragModeChoice(), trackpadRecord("settings-mode-picker", "mode")),
      plain<std::string>("easyToolbarCommandOrder", easy,
                         "[Settings] Easy toolbar legacy order changed value=%{public}s"),
      plain<std::string>("easyToolbarVisibleCommandOrder", easy,
                         "[Settings] Easy toolbar visible order changed value=%{public}s"),
      plain<std::string>("easyToolbarOverflowCommandOrder", easy,
                         "[Settings] Easy toolbar overflow order changed value=%{public}s"),
      choice("easyToolbarStyle", easy, "[Settings] Easy toolbar style changed style=%{public}s",
             "[Settings] Easy toolbar style sanitized requested=%{public}s applied=%{public}s",
             AppSettings::EasyToolbarStyleChoice()),
      plain<bool>("easyToolbarAlwaysVisible", easy, "[Settings] Easy toolbar always visible changed enabled=%{bool}d"),
      choice("easyFloatingToolbarAnchor", easy, "[Settings] Easy floating toolbar anchor changed anchor=%{public}s",
             "[Settings] Easy floating toolbar anchor sanitized requested=%{public}s applied=%{public}s",
             AppSettings::EasyFloatingToolbarAnchorChoice()),
      plain<bool>("easyFloatingToolbarAllowsDragging", easy,
                  "[Settings] Easy floating toolbar dragging changed enabled=%{bool}d"),
      {"easyToolbarVisibleCommandLimit", easy,
       changed<std::int64_t>(easy, "[Settings] Easy toolbar visible limit changed value=%ld"),
       [](const Value& v) -> std::optional<Value> {
         const std::int64_t limit = std::get<std::int64_t>(v);
         // Limits run from 1 to 10: 0 becomes 1 and 14 becomes 10, while 7 is unchanged and needs
         // no repair.
         const std::int64_t clamped = std::clamp<std::int64_t>(limit, 1, 10);
         if (clamped == limit) return std::nullopt;
         return Value(clamped);
       },
       sanitized<std::int64_t>(easy, "[Settings] Easy toolbar visible limit sanitized requested=%ld applied=%ld"),
       nullptr},
      choice("easyToolbarBackgroundStyle", easy, "[Settings] Easy toolbar background style changed style=%{public}s",
             "[Settings] Easy toolbar background style sanitized requested=%{public}s applied=%{public}s",
             AppSettings::EasyToolbarBackgroundStyleChoice()),
      choice("appAppearanceMode", easy, "[Settings] App appearance changed mode=%{public}s",
             "[Settings] App appearance sanitized requested=%{public}s applied=%{public}s",
             AppSettings::AppAppearanceModeChoice(),
             [](const Value& v) { AppSettings::applyAppAppearanceMode(std::get<std::string>(v), "settings-toolbar"); }),
      // Its changed line is set below.
      {"easyAirPlayQuality", easy, nullptr, allowed(AppSettings::EasyAirPlayQualityChoice()),
       sanitized<std::string>(easy,
                              "[Settings] Easy AirPlay quality sanitized requested=%{public}s applied=%{public}s"),
       nullptr},
  };
  // The trackpad switch's record carries "enabled".
  rows[5].action = trackpadRecord("settings-toggle", "enabled");
  // This line also shows a display size worked out from the quality, which the generic logger
  // cannot do. The row was built without a changed logger and handle calls it unchecked, so it
  // must be set before the table is returned.
  rows.back().logChanged = [](const Value& v) {
    const std::string& quality = std::get<std::string>(v);
    const auto size = EasyAirPlayQuality::displaySize(quality);
    VelmoraLogger::easyMode().info("[Settings] Easy AirPlay quality changed value=%{public}s display=%ldx%ld", quality,
                                   size.width, size.height);
  };
  return rows;
}

template <typename T>
Value watched(const T& v) {
  // read expands this for every setting in the macro list, including types that a Value is not
  // given here. The compile-time test lets those expansions compile, and they yield an empty
  // string.
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::string>)
    return Value(v);
  else return std::string();  // not a watched type
}

template <typename T, typename Set>
void assign(const Value& value, Set set) {
  // The same test for writing: a setting of another type compiles to nothing. A value holding the
  // wrong type is not written either.
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::string>) {
    if (const T* v = std::get_if<T>(&value)) set(*v);
  }
}

}  // namespace

SettingsChangeObservers::SettingsChangeObservers(AppSettings& settings, QObject* parent)
    : QObject(parent), settings_(settings), rows_(makeRows()) {
  // Starting values are recorded before the signal is connected, so the first notification has
  // something to be compared with. They are neither logged nor repaired; a bad value is dealt with
  // only when its key next changes to a different one.
  for (const Row& row : rows_) last_[row.key] = read(row.key);
  connect(&settings_, &AppSettings::changed, this, [this](const QString& key) { handle(key.toStdString()); });
}

SettingsChangeObservers::Value SettingsChangeObservers::read(const std::string& key) const {
#define VELMORA_READ(name, Name, storedKey, Type, def) \
  if (key == storedKey) return watched(settings_.name());
  // Expands to one key comparison per setting, each returning that setting's current value. A key
  // that matches none falls through to the empty string.
  VELMORA_APP_SETTINGS(VELMORA_READ)
#undef VELMORA_READ
  return std::string();
}

void SettingsChangeObservers::write(const std::string& key, const Value& value) {
#define VELMORA_WRITE(name, Name, storedKey, Type, def) \
  if (key == storedKey)                                 \
    return assign<AppSettings::Type>(value, [this](const AppSettings::Type& v) { settings_.set##Name(v); });
  // Expands like the list in read, but calls the setter of the matching setting. An unknown key
  // writes nothing.
  VELMORA_APP_SETTINGS(VELMORA_WRITE)
#undef VELMORA_WRITE
}

void SettingsChangeObservers::handle(const std::string& key) {
  auto row = std::find_if(rows_.begin(), rows_.end(), [&](const Row& r) { return r.key == key; });
  // Settings without a row are ignored, though the signal reports them too.
  if (row == rows_.end()) return;
  Value value = read(key);
  // A notification that brings no new value ends here, without a log line or action.
  if (last_[key] == value) return;
  // Recorded before the repair, even if the value is bad. Say the limit goes from 10 to 14: 14 is
  // recorded and 10 is queued. When 10 arrives it differs from 14 and is logged as a change; had
  // 14 not been recorded, it would look unchanged and be dropped.
  last_[key] = value;
  if (row->repair) {
    if (std::optional<Value> fallback = row->repair(value)) {
      row->logSanitized(value, *fallback);
      // Stored after this change has been handled; the watcher then sees the fallback.
      QPointer<SettingsChangeObservers> self(this);
      // The replacement is copied into the task, since the local one is gone by the time it runs.
      // The guarded pointer turns the task into a no-op if the observer has been destroyed
      // meanwhile.
      MainQueue::shared().async([self, key, fallback = *fallback] {
        if (self) self->write(key, fallback);
      });
      // Leaves before the changed line and the action, so an appearance mode that is not allowed
      // is not applied; the action runs when the replacement arrives.
      return;
    }
  }
  row->logChanged(value);
  if (row->action) row->action(value);
}

}  // namespace velmora
