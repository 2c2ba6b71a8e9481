#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "AirPlay/AirPlayStreamHealth.h"
#include "App/AppSettings.h"
#include "App/Easy/EasyConnectionTutorialStage.h"
#include "Views/Easy/EasyPanelPorts.h"

class QWindow;

namespace velmora {

class DispatchQueue;
class UserDefaults;

// When the Easy page's two floating panels show: the PIN panel while the
// receiver publishes a PIN, the tutorial panel whenever there is a stage, a
// host window and no live picture. Everything else changes the stage and
// asks for a sync, mostly a deferred one. Main thread only.
class EasyPanelOrchestration {
 public:
  // What it reads of the page, each time it decides.
  struct Readers {
    std::function<std::optional<std::string>()> currentPairingPIN;
    std::function<AirPlayStreamHealth()> airPlayHealth;
    std::function<bool()> isAdvertising;
    std::function<bool()> activeFramePresent;
    std::function<bool()> lightScheme;
    std::function<std::string()> activeSourceName;
  };

  static constexpr const char* hiddenPreferenceKey = "easyAirPlayConnectionTutorialHidden";

  // `mainQueue` stands for the main thread and its clock.
  EasyPanelOrchestration(EasyAirPlayPINPanelPort& pinPanel, EasyConnectionTutorialPanelPort& tutorialPanel,
                         Readers readers, UserDefaults& defaults, DispatchQueue& mainQueue);
  ~EasyPanelOrchestration();

  std::optional<EasyConnectionTutorialStage> stage() const { return stage_; }

  void presentAirPlayPINPanelIfNeeded(const std::string& source);
  void presentAirPlayConnectionTutorialIfNeeded(const std::string& source);
  void presentMouseSetupTutorial(const std::string& source);
  void showAirPlayTroubleshootingTutorial(const std::string& source);
  void dismissConnectionTutorialIfNeeded(const std::string& reason);
  void scheduleConnectionTutorialPanelSync(const std::string& reason);
  void syncConnectionTutorialPanel(const std::string& reason);

  // The host window reader's report: both panels follow, then a pending PIN
  // shows and the tutorial syncs at once.
  void hostWindowReported(QWindow* window, const std::string& reason);

  // The coordinator's moments that touch the panels.
  void pairingPINChanged(const std::optional<std::string>& pin);
  void airPlayHealthChanged(const AirPlayStreamHealth& health);
  void disappeared();

 private:
  // Every change schedules a sync under "stage changed".
  void setStage(std::optional<EasyConnectionTutorialStage> stage);
  bool hiddenByUser() const;

  EasyAirPlayPINPanelPort& pinPanel_;
  EasyConnectionTutorialPanelPort& tutorialPanel_;
  Readers readers_;
  AppSettings settings_;
  DispatchQueue& mainQueue_;
  std::optional<EasyConnectionTutorialStage> stage_;
  // Deferred steps hold this weakly and do nothing once it is gone.
  std::shared_ptr<EasyPanelOrchestration*> alive_;
};

}  // namespace velmora
