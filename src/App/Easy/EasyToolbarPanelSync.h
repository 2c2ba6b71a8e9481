#pragma once

#include <QSizeF>
#include <functional>
#include <memory>
#include <string>

#include "App/Easy/EasyFloatingToolbarPanelPort.h"

namespace velmora {

class EasyModeAutoUnlock;
class EasyModeModel;

// The Easy page's side of its two floating toolbars: builds each panel's
// content from the page's state and stored toolbar preferences, hands it
// to the panel's controller, and reacts to the ten toolbar preferences.
// Main thread only.
class EasyToolbarPanelSync {
 public:
  // The page's automation operations the automation toolbar calls, each
  // with its source; the page's lifecycle's own unless replaced.
  struct AutomationActions {
    std::function<void(const std::string&)> toggleRecording, stopReplay, toggleAgentEndpoint, copyAgentAccessToken;
    std::function<void(const EasyAutomationReplaySessionSummary&, bool loop, const std::string&)> playSession;
  };

  EasyToolbarPanelSync(EasyModeModel& model, std::shared_ptr<EasyFloatingToolbarPanelPort> floatingToolbarPanel,
                       std::shared_ptr<EasyFloatingToolbarPanelPort> automationToolbarPanel);
  ~EasyToolbarPanelSync();
  EasyToolbarPanelSync(const EasyToolbarPanelSync&) = delete;
  EasyToolbarPanelSync& operator=(const EasyToolbarPanelSync&) = delete;

  void setAutomationActions(AutomationActions actions) { automation_ = std::move(actions); }

  // The toolbar group of the page's change watches.
  void addToolbarPreferenceWatches();

  void syncFloatingToolbarPanel(const std::string& reason);
  void syncAutomationToolbarPanel(const std::string& reason);
  // Both controllers follow the window, each followed by its sync.
  void attachHostWindow(QWindow* window, const std::string& reason);
  // The page went away: both panels hidden, no sync.
  void hidePanels(const std::string& reason);

  void rotatePhoneDisplay(const std::string& source);
  void performEasyAutoUnlock(const std::string& source);
  EasyModeAutoUnlock& autoUnlock() { return *autoUnlock_; }

  static std::string oppositeFloatingToolbarAnchor(const std::string& anchor);
  // From the number of visible buttons and whether an overflow menu follows.
  static QSizeF floatingToolbarContentSize(std::size_t visibleCount, bool hasOverflow);
  static constexpr QSizeF automationToolbarContentSize{284, 44};

  // The preference handlers, each taking the new value.
  void handleToolbarStyleChanged(const std::string& style);
  void handleToolbarAlwaysVisibleChanged(bool enabled);
  void handleFloatingToolbarAnchorChanged(const std::string& anchor);
  void handleFloatingToolbarDraggingChanged(bool allowsDragging);
  void handleToolbarVisibleCommandLimitChanged(long long limit);
  void handleToolbarBackgroundStyleChanged(const std::string& style);
  void handleAlwaysOnTopChanged(bool enabled);

  // The command context the main toolbar's row runs with.
  EasyToolbarCommandContext commandContext();

 private:
  EasyModeModel& model_;
  std::shared_ptr<EasyFloatingToolbarPanelPort> floatingToolbarPanel_;
  std::shared_ptr<EasyFloatingToolbarPanelPort> automationToolbarPanel_;
  std::unique_ptr<EasyModeAutoUnlock> autoUnlock_;
  AutomationActions automation_;
  // Closures placed in the contents hold this weakly.
  std::shared_ptr<EasyToolbarPanelSync*> alive_;
};

}  // namespace velmora
