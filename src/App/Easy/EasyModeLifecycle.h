#pragma once

#include <QMarginsF>
#include <QObject>
#include <QPointF>
#include <QSizeF>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Agent/EasyAgentStatusSnapshot.h"
#include "Automation/EasyAutomationReplaySessionSummary.h"
#include "Platform/Queues/NotificationCenter.h"
#include "Platform/Queues/TimeSource.h"

namespace velmora {

class EasyModeModel;

// The life of one Easy page: its appearing and going away, the start-up that
// follows an appear after a short delay and the clean-up that follows a
// disappear after a grace period, plus the agent endpoint and automation
// operations those two drive. A child of the page's model. Main thread only.
class EasyModeLifecycle : public QObject {
  Q_OBJECT

 public:
  // What the page widget adds; unset ones are skipped. The widget clears
  // them when it goes, since a pending clean-up may outlive it.
  struct Hooks {
    std::function<void(const std::string& source)> startTutorialAutomaticallyIfNeeded;
    // Both floating toolbars: synced at start-up, hidden at clean-up.
    std::function<void(const std::string& reason)> syncToolbarPanels, hideToolbarPanels;
    // The page's floating panels, told once the clean-up has stopped the receiver.
    std::function<void()> panelsDisappeared;
  };

  static constexpr Duration startupDelay = std::chrono::milliseconds(120);
  static constexpr Duration cleanupDelay = std::chrono::milliseconds(350);
  static constexpr std::uint16_t agentEndpointPort = 9610;

  explicit EasyModeLifecycle(EasyModeModel& model);
  ~EasyModeLifecycle() override;
  void setHooks(Hooks hooks) { hooks_ = std::move(hooks); }
  // The pending clean-up holds the model through this, so that it runs after
  // the window root has dropped the page.
  void setOwner(std::weak_ptr<EasyModeModel> owner) { owner_ = std::move(owner); }
  // Tests inject another port; the product listens on 9610.
  void setAgentEndpointPort(std::uint16_t port) { agentPort_ = port; }

  void handleAppear(QSizeF size, QMarginsF safeArea);
  void handleDisappear();
  void handleGeometryChanged(QSizeF size, QMarginsF safeArea);
  // A point while the pointer is over the page; none when it left.
  void handleContinuousHover(std::optional<QPointF> point);
  void performDeferredAppearStartup(QSizeF initialSize);
  void applyEasyPointerDefaultsIfNeeded();
  void performDisappearCleanup();

  // Gives up the hold a pending clean-up keeps on the model.
  std::shared_ptr<EasyModeModel> releaseCleanupHold();
  // Ends every model still held for its clean-up, which then runs at once.
  // The application does this as it ends; whoever owns the services that
  // a page was given must do it before they go.
  static void runPendingCleanupsNow();

  bool isStartupPending() const;
  bool isCleanupPending() const;
  // True from a start-up until the clean-up that follows it.
  bool needsCleanup() const { return needsCleanup_; }

  // Agent endpoint and automation.
  void syncAgentEndpointServer(const std::string& reason);
  void startAgentEndpointServer(const std::string& reason);
  void stopAgentEndpointServer(const std::string& reason);
  void toggleAgentEndpointServer(const std::string& source);
  void copyAgentEndpointAccessToken(const std::string& source);
  void toggleEasyAutomationRecording(const std::string& source);
  void playEasyAutomationSession(const EasyAutomationReplaySessionSummary& session, bool loop,
                                 const std::string& source);
  void stopEasyAutomationReplay(const std::string& source);
  void handleEasyAutomationInputObserved(const Notification& notification);
  // Hands the input the HID controller forwards to the recorder.
  void observeAutomationInput(NotificationCenter& center);
  EasyAgentStatusSnapshot makeAgentEndpointStatusSnapshot(bool log) const;

 private:
  void logAppear(QSizeF size, QMarginsF safeArea) const;
  void publishManagers();
  void clearPublishedManagers();
  void holdForCleanup();

  EasyModeModel& model_;
  Hooks hooks_;
  std::weak_ptr<EasyModeModel> owner_;
  // The model, held from a disappear until its clean-up ran or was
  // cancelled, or the application ends.
  std::shared_ptr<EasyModeModel> cleanupHold_;
  WorkItemHandle startupTask_;
  WorkItemHandle cleanupTask_;
  bool startupFired_ = false;
  bool cleanupFired_ = false;
  bool needsCleanup_ = false;
  std::uint16_t agentPort_ = agentEndpointPort;
  ObserverToken automationInputObserver_;
  // Expires with this object: work posted from other threads checks it.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace velmora
