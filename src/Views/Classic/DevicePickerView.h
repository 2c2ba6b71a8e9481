#pragma once

#include <QPointer>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "Device/ConnectionState.h"

class QBoxLayout;
class QLabel;
class QVBoxLayout;

namespace velmora {

class AppSettings;
class DeviceManager;

// The classic window's USB connection screen: a header, the manual setup
// checklist and the connection card, whose body is the welcome on first
// run, the launch checklist while a launch runs, the failure with Retry,
// or the Connect button. Stacked below 760 points, side by side from 760.
class DevicePickerView : public QWidget {
  Q_OBJECT

 public:
  struct ErrorFix {
    QString label;
    QUrl target;  // what the fix opens
    std::function<void()> action;
  };
  enum class Body { welcome, progress, error, connect };

  static constexpr int compactBelowWidth = 760;
  static constexpr int setupPanelWidth = 248;

  DevicePickerView(DeviceManager& deviceManager, std::function<void()> returnHome,
                   std::function<void(const ConnectionState&)> onConnect, QWidget* parent = nullptr);
  ~DevicePickerView() override;

  // The fix for a failure message, first matching rule wins; none when no rule matches.
  static std::optional<ErrorFix> errorFixAction(const std::string& message);
  // What the connection card shows, first rule wins.
  static Body body(int onboardingStep, bool isAutoLaunching, bool phaseFailed);
  static ConnectionState usbRequest() { return ConnectionState::usb("localhost", 8100, std::nullopt); }

  Body currentBody() const { return body_; }
  bool isCompact() const { return compact_; }
  bool isAutoLaunching() const { return isAutoLaunching_; }
  int onboardingStep() const;

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QWidget* makeHeader();
  QWidget* makeSetupPanel();
  QWidget* makeSection(const char* icon, QLabel*& title, QWidget* content);
  void setOnboardingStep(int value);
  void phaseChanged();
  void reevaluate();
  void applyLayout();
  void connectSelected();
  void retrySelected();

  DeviceManager& deviceManager_;
  std::function<void()> returnHome_;
  std::function<void(const ConnectionState&)> onConnect_;
  std::unique_ptr<AppSettings> settings_;
  bool isAutoLaunching_ = false;
  bool appeared_ = false;
  bool compact_ = false;
  Body body_ = Body::connect;
  std::string shownFailure_;
  QWidget* column_ = nullptr;
  QVBoxLayout* columnLayout_ = nullptr;
  QBoxLayout* bodyLayout_ = nullptr;
  QWidget* setupPanel_ = nullptr;
  QLabel* primaryTitle_ = nullptr;
  QVBoxLayout* primaryBody_ = nullptr;
  QPointer<QWidget> primaryContent_;
};

}  // namespace velmora
