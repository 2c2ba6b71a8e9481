#pragma once

#include <QTimer>
#include <QWidget>
#include <array>
#include <functional>
#include <memory>

#include "Device/AutoLaunchManager.h"
#include "Platform/Queues/TimeSource.h"

class QLabel;

namespace velmora {

class ActivitySpinner;

// The launch checklist of the USB connection screen: five rows that follow
// the auto-launch manager's phase, the manager's advice line, the build
// details, the card that guides the user through trusting the developer
// profile ("Check Again" polls again), an elapsed-time line, "Connected!"
// and Cancel. It holds no launch logic: it redraws from the manager's
// published values and hands Cancel to its owner. Main thread.
class AutoLaunchProgressView : public QWidget {
  Q_OBJECT

 public:
  static constexpr int stepCount = 5;
  static constexpr std::array<const char*, stepCount> stepTitles{
      "Detect iPhone", "Start USB connection", "Prepare iPhone control", "Install on iPhone", "Connect"};
  static constexpr std::array<const char*, 3> trustSteps{
      "Find the iPhone control helper icon on your home screen and tap it",
      "If you see an untrusted profile prompt, go to Settings > General > VPN & Device Management",
      "Tap the profile for your Apple ID, then tap Trust"};
  enum class RowState { done, active, pending };

  // The row in progress for a phase: 5 once every row is done, -1 when the
  // launch failed (no row done, none active).
  static int currentStep(const AutoLaunchManager::LaunchPhase& phase);
  static RowState rowState(int index, int currentStep);
  // "59s elapsed", "1:00 elapsed", "60:00 elapsed" (minutes never wrap into hours).
  static QString formattedElapsed(int elapsedSeconds);

  // The elapsed time counts from now. `onCancel` runs when Cancel is pressed.
  AutoLaunchProgressView(AutoLaunchManager& autoLauncher, std::function<void()> onCancel,
                         std::shared_ptr<TimeSource> time = TimeSource::system(), QWidget* parent = nullptr);
  ~AutoLaunchProgressView() override;

  int elapsedSeconds() const { return elapsedSeconds_; }
  QString formattedElapsed() const { return formattedElapsed(elapsedSeconds_); }
  // What the once-a-second timer does: whole seconds since the panel was made.
  void refreshElapsed();

 signals:
  void cancelPressed();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  struct Row {
    QLabel* icon;
    ActivitySpinner* spinner;
    QLabel* title;
  };
  void rebuild();
  QWidget* buildTrustCard();

  AutoLaunchManager& autoLauncher_;
  std::function<void()> onCancel_;
  std::shared_ptr<TimeSource> time_;
  TimePoint startTime_;
  int elapsedSeconds_ = 0;
  QTimer ticker_;
  std::array<Row, stepCount> rows_{};
  QLabel* hint_ = nullptr;
  QWidget* buildDetails_ = nullptr;
  QLabel* firstBuild_ = nullptr;
  QLabel* buildActivity_ = nullptr;
  QLabel* buildElapsed_ = nullptr;
  QWidget* trustCard_ = nullptr;
  QLabel* elapsed_ = nullptr;
  QWidget* connected_ = nullptr;
};

}  // namespace velmora
