#pragma once

#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "App/AppSettings.h"
#include "Views/Settings/SettingsPanel.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QSlider;
class QVBoxLayout;

namespace velmora {

class SettingsChangeObservers;
class SettingsCompactPanelPicker;
class SettingsDetailHeader;
class SettingsSidebar;
class SettingsWindowConfigurator;
class SoftwareUpdater;

// The settings page: the selected panel's sections in a grouped form, beside
// the fixed sidebar from 760 points on and below the compact section menu
// under that. One detail column stays across a change of layout, so the
// selected panel and what the form holds survive it. While shown, the page
// watches the stored preferences (SettingsChangeObservers) and checks in the
// background whether a phone passcode is stored.
class SettingsView : public QWidget {
  Q_OBJECT

 public:
  // Where the passcode lives; calls run off the main thread.
  struct PasscodeStore {
    std::function<std::optional<std::string>()> load;
    std::function<bool(const std::string&)> save;
    std::function<bool()> remove;
    // After a failure: the Secret Service is not running (the user is told how to start it).
    std::function<bool()> serviceMissing{};
  };
  static PasscodeStore keychainPasscodeStore();

  static constexpr const char* saveFailedMessage = "Could not save the passcode securely.";
  static constexpr const char* removeFailedMessage = "Could not remove the saved passcode.";

  SettingsView(SoftwareUpdater* updater, bool isEmbedded, QWidget* parent = nullptr);
  SettingsView(SoftwareUpdater* updater, bool isEmbedded, PasscodeStore store, QWidget* parent = nullptr);
  ~SettingsView() override;

  bool isEmbedded() const { return isEmbedded_; }
  AppSettings& settings() { return settings_; }
  SettingsPanel selectedPanel() const { return selectedPanel_; }
  // The binding of the sidebar and the compact menu.
  void setSelectedPanel(SettingsPanel panel);
  bool isCompactLayout() const { return compact_; }
  bool automaticallyChecksForUpdates() const { return automaticallyChecksForUpdates_; }

  // The passcode controls' state.
  const QString& passcodeInput() const { return passcodeInput_; }
  bool passcodeSaved() const { return passcodeSaved_; }
  const std::optional<QString>& passcodeSaveError() const { return passcodeSaveError_; }
  bool passcodeOperationInFlight() const { return passcodeOperationInFlight_; }
  void savePasscode();
  void clearPasscode();

  void handleSettingsAppear();
  void sanitizeAirPlayQualityPreference(const std::string& source);
  // "Reset Toolbar Layout": every toolbar preference back to its default; the theme stays.
  void resetEasyToolbarSettings();
  double windowChromeTopInset() const { return windowChromeTopInset_; }

  // The shortcut list, with the keys as this keyboard names them.
  struct Shortcut {
    const char* keys;
    const char* description;
  };
  static const std::vector<Shortcut>& shortcuts();

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void updateLayout(bool appearing);
  void logDetailAppeared();
  void rebuildForm();
  void logContentAppeared();
  void refreshControls();
  void checkPasscodePresence();
  // Runs `work` off the main thread and hands its result to `apply` on the
  // main thread, unless the page is gone by then.
  // Runs `work` on a thread of its own and `apply` with its result on the
  // main thread; with no thread to be had, `apply` gets `unstarted`.
  void offMain(std::function<std::pair<bool, bool>()> work, std::function<void(bool, bool)> apply,
               std::pair<bool, bool> unstarted);

  QWidget* section(QVBoxLayout* form, const QString& title, QVBoxLayout*& rows);
  void connectionSection(QVBoxLayout* form);
  QWidget* passcodeControls(QWidget* parent);
  void easyInputSection(QVBoxLayout* form);
  void scrollInputSection(QVBoxLayout* form);
  void experimentsSection(QVBoxLayout* form);
  void easyToolbarSection(QVBoxLayout* form);
  void easyVideoSection(QVBoxLayout* form);
  void generalSection(QVBoxLayout* form);
  void updatesSection(QVBoxLayout* form);
  void aboutSection(QVBoxLayout* form);
  void shortcutsSection(QVBoxLayout* form);
  // A push button on its own line, at its natural width.
  void pushButton(QWidget* parent, QVBoxLayout* rows, const QString& title, const QString& identifier,
                  std::function<void()> action);
  QWidget* shortcutRow(QWidget* parent, const QString& keys, const QString& description);
  QWidget* popUpPicker(QWidget* parent, const QString& title, const QString& identifier, const QString& label,
                       const AppSettings::Choice& choice, std::function<std::string()> read,
                       std::function<void(const std::string&)> write);
  // The update switch's state; a change writes it to the updater and logs it.
  void setAutomaticallyChecksForUpdates(bool value);
  QWidget* toggle(QWidget* parent, const QString& title, const QString& identifier, std::function<bool()> read,
                  std::function<void(bool)> write);
  QLabel* helpText(QWidget* parent, const QString& text);

  AppSettings settings_;
  SoftwareUpdater* updater_;
  bool isEmbedded_;
  PasscodeStore store_;
  SettingsPanel selectedPanel_ = SettingsPanel::general;
  QString passcodeInput_;
  bool passcodeSaved_ = false;
  std::optional<QString> passcodeSaveError_;
  bool passcodeOperationInFlight_ = false;
  double windowChromeTopInset_ = 0;
  bool automaticallyChecksForUpdates_ = false;
  // The newest passcode presence read; an older one's answer is dropped.
  std::uint64_t presenceGeneration_ = 0;

  bool compact_ = false;
  bool appeared_ = false;
  SettingsChangeObservers* observers_;
  QWidget* compactBar_;
  QWidget* compactDivider_;
  SettingsCompactPanelPicker* picker_;
  SettingsSidebar* sidebar_;
  QWidget* sidebarDivider_;
  QWidget* detail_;
  QWidget* headerHolder_;
  QPointer<SettingsDetailHeader> header_;
  QScrollArea* scroll_;
  QPointer<QWidget> form_;
  std::vector<std::function<void()>> refreshers_;
};

}  // namespace velmora
