/*
 * Typed preferences over a shared UserDefaults store, together with the code that applies the
 * application's light or dark look. The accessors and the list of known keys both expand from
 * VELMORA_APP_SETTINGS, so a new entry there gains its getter, setter and change announcement at
 * once. Getters go to the store on every call and cache nothing. Setters only write: the changed
 * signal comes back through the store observer registered in the constructor and is emitted on the
 * main thread. Style maker and applied appearance name are process-wide statics shared by all
 * instances.
 */
#include "App/AppSettings.h"

#include <QApplication>
#include <QPalette>
#include <QPointer>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>
#include <cmath>
#include <functional>
#include <memory>

#include "App/EasyToolbarCommand.h"
#include "Platform/Queues/MainQueue.h"
#include "Platform/Storage/UserDefaults.h"
#include "Shared/BluetoothInputSettings.h"
#include "Shared/EasyAirPlayQuality.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

// A stored boolean wins, then a number counts as true when it is not zero, so a stored 1 reads as
// true. Other kinds, such as text, give the default.
bool readBool(const UserDefaults& d, const char* key, bool def) {
  auto v = d.object(key);
  if (!v) return def;
  if (auto b = v->asBool()) return *b;
  if (auto n = v->asNumber()) return *n != 0;
  return def;
}

std::int64_t readInt(const UserDefaults& d, const char* key, std::int64_t def) {
  auto v = d.object(key);
  if (!v) return def;
  if (auto i = v->asInteger()) return *i;
  if (auto n = v->asNumber(); n && std::isfinite(*n)) return static_cast<std::int64_t>(*n);
  if (auto b = v->asBool()) return *b ? 1 : 0;
  return def;
}

double readDouble(const UserDefaults& d, const char* key, double def) {
  auto v = d.object(key);
  if (!v) return def;
  if (auto n = v->asNumber()) return *n;
  return def;
}

std::string readString(const UserDefaults& d, const char* key, const std::string& def) {
  auto v = d.object(key);
  if (!v) return def;
  if (auto s = v->asString()) return *s;
  return def;
}

// The accessors choose a reader by the C++ type of the default in the settings list. That is why
// text defaults are written std::string("live"): a bare literal is a pointer, which converts to
// bool before it converts to std::string and would pick this overload. Int defaults must be plain
// int, as a std::int64_t argument would be ambiguous among the overloads.
bool read(const UserDefaults& d, const char* key, bool def) { return readBool(d, key, def); }
std::int64_t read(const UserDefaults& d, const char* key, int def) { return readInt(d, key, def); }
double read(const UserDefaults& d, const char* key, double def) { return readDouble(d, key, def); }
std::string read(const UserDefaults& d, const char* key, const std::string& def) { return readString(d, key, def); }

QPalette darkPalette() {
  QPalette p;
  const QColor window(0x1E, 0x1E, 0x20), base(0x16, 0x16, 0x18), text(0xEC, 0xEC, 0xEE);
  const QColor button(0x2C, 0x2C, 0x2F), highlight(0x0A, 0x84, 0xFF), disabled(0x7A, 0x7A, 0x80);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, base);
  p.setColor(QPalette::AlternateBase, window);
  p.setColor(QPalette::ToolTipBase, button);
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::PlaceholderText, disabled);
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, button);
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::BrightText, Qt::white);
  p.setColor(QPalette::Highlight, highlight);
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::Link, highlight);
  // The calls without a group set the role for all groups, so the disabled colours must come after
  // them or they would be overwritten.
  p.setColor(QPalette::Disabled, QPalette::Text, disabled);
  p.setColor(QPalette::Disabled, QPalette::ButtonText, disabled);
  p.setColor(QPalette::Disabled, QPalette::WindowText, disabled);
  return p;
}

// Returns a reference to the static pointer, so that setStyleMaker() can assign through the call.
// Null means that plain Fusion is created.
QStyle* (*&styleMaker())() {
  static QStyle* (*maker)() = nullptr;
  return maker;
}

std::string& appliedAppearance() {
  static std::string name;
  return name;
}

}  // namespace

AppSettings::AppSettings(QObject* parent) : AppSettings(UserDefaults::standard(), parent) {}

namespace {

// Runs `emitter` on the main thread, at once when already there.
void onMain(QPointer<AppSettings> self, std::function<void(AppSettings&)> emitter) {
  if (MainQueue::shared().isCurrent()) {
    if (self) emitter(*self);
  } else {
    // The QPointer is tested when the queued block runs, not when it is queued. Settings destroyed
    // in between leave it null, and the signal is dropped.
    MainQueue::shared().async([self, emitter = std::move(emitter)] {
      if (self) emitter(*self);
    });
  }
}

}  // namespace

// The observers capture a QPointer rather than this, and build their QString arguments before the
// hop to the main thread, so the queued block owns what it emits.
AppSettings::AppSettings(UserDefaults& defaults, QObject* parent) : QObject(parent), defaults_(defaults) {
  QPointer<AppSettings> self(this);
  observer_ = defaults_.observe([self](const std::string& key) {
    const auto& all = keys();
    // The defaults can hold keys that are not application settings, and changes to those are not
    // announced. The failure observer below has no such filter and passes on each key it is given.
    if (std::find(all.begin(), all.end(), key) == all.end()) return;
    QString qkey = QString::fromStdString(key);
    onMain(self, [qkey](AppSettings& s) { emit s.changed(qkey); });
  });
  failureObserver_ = defaults_.observeStoreFailures([self](const std::string& key, const std::string& reason) {
    QString qkey = QString::fromStdString(key), qreason = QString::fromStdString(reason);
    onMain(self, [qkey, qreason](AppSettings& s) { emit s.storeFailed(qkey, qreason); });
  });
  keptObserver_ = defaults_.observeKeptFile([self](const std::string& notice) {
    QString text = QString::fromStdString(plainKeptNotice(notice));
    onMain(self, [text](AppSettings& s) { emit s.keptFile(text); });
  });
}

// For mjpegQuality the getter becomes read(defaults_, "mjpegQuality", 80). The default expression
// is evaluated on each call, even when a value is stored. Neither accessor checks text against its
// Choice; callers use normalized() for that.
#define VELMORA_DEFINE(name, Name, key, Type, def)                                  \
  AppSettings::Type AppSettings::name() const { return read(defaults_, key, def); } \
  AppSettings::StoreResult AppSettings::set##Name(const Type& value) { return defaults_.set(key, PlistValue(value)); }
VELMORA_APP_SETTINGS(VELMORA_DEFINE)
#undef VELMORA_DEFINE

const std::vector<std::string>& AppSettings::keys() {
  // Holds the stored key strings, not the property names: easyPointerTransportEnabled appears as
  // "easyPointerSpikeEnabled". Code that compares against changed() must use the stored spelling.
  static const std::vector<std::string> all{
#define VELMORA_KEY(name, Name, key, Type, def) key,
      VELMORA_APP_SETTINGS(VELMORA_KEY)
#undef VELMORA_KEY
  };
  return all;
}

std::string AppSettings::defaultToolbarCommandOrder() {
  return EasyToolbarCommands::storageValue(EasyToolbarCommands::defaultOrder());
}
std::string AppSettings::defaultToolbarVisibleOrder() {
  return EasyToolbarCommands::storageValue(EasyToolbarCommands::defaultVisibleOrder());
}
std::string AppSettings::defaultToolbarOverflowOrder() {
  return EasyToolbarCommands::storageValue(EasyToolbarCommands::defaultOverflowOrder());
}

// The match is exact and case-sensitive, so "Light" is not "light" and falls back to the default.
std::string AppSettings::Choice::normalized(const std::string& value) const {
  return std::find(allowedValues.begin(), allowedValues.end(), value) != allowedValues.end() ? value : defaultValue;
}

// Normalizes first, so an unknown background style such as "paper" becomes "solid" and shows as
// "Solid". An allowed value without a label is returned raw, as "floating" is for the toolbar
// style.
std::string AppSettings::Choice::label(const std::string& value) const {
  std::string v = normalized(value);
  for (const auto& [raw, text] : labels)
    if (raw == v) return text;
  return v;
}

const AppSettings::Choice& AppSettings::EasyAirPlayQualityChoice() {
  static const Choice c{EasyAirPlayQuality::allowedValues(), EasyAirPlayQuality::defaultValue,
                        EasyAirPlayQuality::labels()};
  return c;
}
const AppSettings::Choice& AppSettings::EasyTrackpadSwipeToDragModeChoice() {
  static const Choice c{{"live", "delayed"}, "live", {{"delayed", "Delayed"}, {"live", "Live"}}};
  return c;
}
const AppSettings::Choice& AppSettings::EasyFloatingToolbarAnchorChoice() {
  static const Choice c{{"above", "below"}, "below", {{"above", "Above"}, {"below", "Below"}}};
  return c;
}
// With one allowed value, whatever is stored normalizes to "floating".
const AppSettings::Choice& AppSettings::EasyToolbarStyleChoice() {
  static const Choice c{{"floating"}, "floating", {}};
  return c;
}
const AppSettings::Choice& AppSettings::EasyToolbarBackgroundStyleChoice() {
  static const Choice c{
      {"solid", "glass", "minimal"}, "solid", {{"solid", "Solid"}, {"glass", "Glass"}, {"minimal", "Minimal"}}};
  return c;
}
const AppSettings::Choice& AppSettings::AppAppearanceModeChoice() {
  static const Choice c{{"dark", "light"}, "dark", {{"dark", "Dark"}, {"light", "Light"}}};
  return c;
}

// A missing mode means dark, as does an unknown one through normalized(). The source text is used
// only for the log.
void AppSettings::applyAppAppearanceMode(const std::optional<std::string>& mode, const std::string& source) {
  std::string normalized = AppAppearanceModeChoice().normalized(mode.value_or("dark"));
  const std::string appearance = normalized == "light" ? "Fusion.Light" : "Fusion.Dark";
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  // The style is made only when a QApplication exists; the cast gives null for a plain
  // QCoreApplication. The failure path below leaves style, palettes and recorded name as they
  // were.
  QStyle* style = !app ? nullptr : styleMaker() ? styleMaker()() : QStyleFactory::create("Fusion");
  if (!app || !style) {
    VelmoraLogger::ui().error(
        "[Appearance] apply failed source=%{public}s mode=%{public}s reason=appearance-unavailable", source,
        normalized);
    return;
  }
  QApplication::setStyle(style);  // the application takes ownership
  // The palette is set after the style because a style change can reset the application's colours.
  // The light palette comes from the style just installed, which the application keeps alive.
  QPalette palette = normalized == "light" ? style->standardPalette() : darkPalette();
  QApplication::setPalette(palette);
  // A window that was given its own palette does not follow the application's, so each top-level
  // window is set directly.
  for (QWidget* window : QApplication::topLevelWidgets()) window->setPalette(palette);
  // Recorded only once everything is applied, so a failed attempt keeps the previous name.
  appliedAppearance() = appearance;
  VelmoraLogger::ui().info(
      "[Appearance] applied source=%{public}s mode=%{public}s appearance=%{public}s effective=%{public}s", source,
      normalized, appearance, appliedAppearance());
}

// Takes effect at the next applyAppAppearanceMode(); the current style stays. Passing null goes
// back to Fusion.
void AppSettings::setStyleMaker(QStyle* (*maker)()) { styleMaker() = maker; }

// Uses plain Fusion for light even when a style maker is installed. The style is temporary, and
// the returned palette does not depend on it.
QPalette AppSettings::appearancePalette(bool light) {
  if (!light) return darkPalette();
  std::unique_ptr<QStyle> fusion(QStyleFactory::create("Fusion"));
  return fusion ? fusion->standardPalette() : QPalette();
}

std::string AppSettings::effectiveAppearanceName() { return appliedAppearance(); }

// Works without an AppSettings instance. An absent key must read as true, matching the default in
// the settings list, so change both together.
bool AppSettings::autoReconnectEnabled(const UserDefaults& defaults) {
  if (!defaults.hasObject("autoReconnect")) return true;
  return defaults.boolForKey("autoReconnect");
}

bool AppSettings::bluetoothAutoConnectEnabled(const UserDefaults& defaults) {
  return BluetoothInputSettings::bluetoothAutoConnectEnabled(defaults);
}

double AppSettings::scaledScrollDelta(double delta, double sensitivity) {
  return BluetoothInputSettings::scaledScrollDelta(delta, sensitivity);
}

bool AppSettings::hasStoredValue(const std::string& key) const { return defaults_.hasObject(key); }

std::optional<std::string> AppSettings::keptFileNotice() const {
  auto notice = defaults_.keptFileNotice();
  if (notice) return plainKeptNotice(*notice);
  return notice;
}

std::optional<std::string> AppSettings::unreadableFileNotice() const {
  // Once the file has been kept aside, keptFileNotice() speaks for it, so the user is not shown
  // both notices.
  if (!defaults_.unreadableReason() || defaults_.keptFileNotice()) return std::nullopt;
  return "Velmora could not read its settings file " + defaults_.path().string() +
         " (it is damaged or not a settings file), so it started with default settings. The file stays as it is "
         "until you change a setting; then it is kept beside the new one.";
}

std::string AppSettings::plainKeptNotice(const std::string& notice) {
  // "… settings file (REASON), so it started …": REASON is the reader's wording.
  static constexpr std::string_view opening = "settings file (", closing = "), so it started";
  // Searching for the first opening and the last closing swallows a reason that has parentheses of
  // its own. In "The settings file (bad tag), so it started fresh" open is 4 and close is 26; the
  // text from 27 on is kept and "bad tag" is replaced. A notice without both marks in this order
  // is returned unchanged.
  const auto open = notice.find(opening);
  const auto close = notice.rfind(closing);
  if (open == std::string::npos || close == std::string::npos || close < open + opening.size()) return notice;
  return notice.substr(0, open) + "settings file (it is damaged or not a settings file)" + notice.substr(close + 1);
}

}  // namespace velmora
