/*
 * Declares the state machine that leads a user through pairing, including the restart in the
 * middle. Callers report events, panel closings and widget frames; the coordinator decides what
 * they mean for the current step and announces the outcome through Qt signals and a notification.
 * The active flow and step index together form the position, and observers read it through the
 * const accessors. What must survive a restart is kept in the defaults as a phase.
 */
#pragma once

#include <QObject>
#include <QRectF>
#include <optional>
#include <string>

#include "Onboarding/InteractiveTutorialModel.h"
#include "Onboarding/InteractiveTutorialPairingEvents.h"

namespace velmora {

class DispatchQueue;
class NotificationCenter;
class UserDefaults;

// The pairing tutorial's one state machine. Main thread only; every
// operation ends with one "interactiveTutorialDidChange" notification.
class InteractiveTutorialCoordinator : public QObject, public InteractiveTutorialPairingEvents {
  Q_OBJECT

 public:
  static constexpr const char* didChangeNotification = "interactiveTutorialDidChange";
  static constexpr const char* phaseKey = "interactiveTutorialPhase";

  static InteractiveTutorialCoordinator& shared();
  // Tests build their own over a temporary defaults file and a manual queue.
  InteractiveTutorialCoordinator(UserDefaults& defaults, DispatchQueue& mainQueue, NotificationCenter& center);
  explicit InteractiveTutorialCoordinator(UserDefaults& defaults);
  ~InteractiveTutorialCoordinator() override;

  // Empty when no tutorial is running; the returned references show later changes, so copy the
  // value to keep it.
  const std::optional<InteractiveTutorialFlow>& activeFlow() const { return activeFlow_; }
  int activeStepIndex() const { return activeStepIndex_; }
  const std::optional<std::string>& failureMessage() const { return failureMessage_; }
  const InteractiveTutorialTargetFrames& widgetTargetFrames() const { return widgetTargetFrames_; }
  // Null without an active step. Do not hold the pointer across calls that may end the flow, since
  // it leads into activeFlow_.
  const InteractiveTutorialStep* currentStep() const;
  bool isWaitingForFirstPairingRestartAlert() const override;
  bool isEscapeMonitorInstalled() const { return escapeMonitorInstalled_; }

  void startAutomaticallyIfNeeded(const std::string& source);
  // Safe to call at any time: without an active step the event is only logged.
  void recordEvent(const InteractiveTutorialEvent& event, const std::string& source) override;
  void retryCurrentFailure(const std::string& source);
  void dismissActiveTutorialFromEscape(const std::string& source);
  // The user's Skip: the tutorial ends and does not come back at the next launch.
  void skipActiveTutorial(const std::string& source);
  void returnToOpenKeyboardPanelIfBluetoothPanelClosed(bool isBluetoothConnected, const std::string& source);
  void updateWidgetTargetFrames(const InteractiveTutorialTargetFrames& frames, const std::string& source);
  // Public because the pending restart phase is not set by the coordinator itself; callers store
  // it here.
  void setPersistedPhase(InteractiveTutorialPhase phase, const std::string& reason);
  InteractiveTutorialPhase persistedPhase() const;
  // "x=..,y=..,w=..,h=..", each rounded half away from zero.
  static std::string rectDescription(const QRectF& rect);

 signals:
  void activeFlowChanged();
  void activeStepIndexChanged();
  void failureMessageChanged();
  void widgetTargetFramesChanged();
  // After every operation that changed something, with its reason.
  void stateChanged(const QString& reason);

 protected:
  // Returns true only for Escape during an active flow, which stops the event there.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void start(const InteractiveTutorialFlow& flow, const std::string& source);
  void advancePastCurrentStep(const std::string& source, const InteractiveTutorialEvent& event);
  void scheduleTimeoutIfNeeded(const std::string& reason);
  void publishStateChanged(const std::string& reason);
  void logCurrentStep(const std::string& reason);
  void installEscapeKeyMonitorIfNeeded(const std::string& reason);
  void removeEscapeKeyMonitor(const std::string& reason);
  void setActiveFlow(std::optional<InteractiveTutorialFlow> flow);
  void setActiveStepIndex(int index);
  void setFailureMessage(std::optional<std::string> message);
  std::string currentStepName() const;

  // Held by reference and not owned, so all three must outlive the coordinator.
  UserDefaults& defaults_;
  DispatchQueue& mainQueue_;
  NotificationCenter& center_;
  std::optional<InteractiveTutorialFlow> activeFlow_;
  // Meaningful only together with activeFlow_; it goes back to 0 whenever a flow ends.
  int activeStepIndex_ = 0;
  std::optional<std::string> failureMessage_;
  InteractiveTutorialTargetFrames widgetTargetFrames_;
  // Set by the first automatic start and not reset. It belongs to the object, so the limit covers
  // the process only through shared().
  bool didAutoStartThisProcess_ = false;
  // Grows with each newly scheduled, skipped or cancelled time-out; a callback acts only if its
  // captured value still equals this one.
  long long timeoutGeneration_ = 0;
  // Keeps installing and removing the filter paired, and tells the destructor whether there is one
  // to remove.
  bool escapeMonitorInstalled_ = false;
};

}  // namespace velmora
