#pragma once

#include <QObject>
#include <QPointer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "App/Diagnostics/DiagnosticsInfo.h"
#include "Platform/Queues/TimeSource.h"
#include "Shared/VelmoraVideoSourceKind.h"

namespace velmora {

class AirPlayScreenStreamManager;
class AppState;
class DispatchQueue;
class UserDefaults;

// The diagnostics window's state and everything it does that needs no
// widget: the snapshot and its refresh, the live rows of the cable capture
// and the AirPlay receiver, and the plain-text report. Main thread, except
// the tool runs, which the refresh does on a worker thread of its own so
// that a hung tool never freezes the window.
class DiagnosticsViewModel : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::seconds defaultToolTimeout{10};
  static constexpr const char* reportFileName = "QVM-Mirror-Diagnostics.txt";

  struct Options {
    // Stands for the main thread; MainQueue::shared() when absent.
    DispatchQueue* mainQueue = nullptr;
    // The clock of the ages in the report; the system's when absent.
    std::shared_ptr<TimeSource> timeSource;
    // The time printed on "Generated:"; the system's when absent.
    std::function<std::chrono::system_clock::time_point()> wallClock;
    // The defaults read by the refresh; the standard ones when absent.
    UserDefaults* defaults = nullptr;
    // Each tool is ended when it runs longer.
    std::chrono::duration<double> toolTimeout = defaultToolTimeout;
  };

  // One row of the live cable or AirPlay state: the label the report prints
  // (empty when only the window shows the row), the window's label, the value.
  struct LiveRow {
    std::string reportLabel;
    std::string windowLabel;
    std::string value;
  };

  explicit DiagnosticsViewModel(AppState& appState, DiagnosticsInfo info = DiagnosticsInfo::empty(),
                                bool isRefreshing = false, QObject* parent = nullptr);
  DiagnosticsViewModel(AppState& appState, DiagnosticsInfo info, bool isRefreshing, Options options,
                       QObject* parent = nullptr);
  ~DiagnosticsViewModel() override;

  AppState& appState() const { return appState_; }
  const DiagnosticsInfo& info() const { return info_; }
  bool isRefreshing() const { return isRefreshing_; }

  // Returns at once; each field is stored as soon as its step is done, and
  // refreshFinished follows the last. Ignored while a refresh runs.
  void refresh();
  std::string generateReport() const;

  // The cable capture's and the AirPlay receiver's rows, placeholders when
  // AppState holds no such manager.
  std::vector<LiveRow> captureRows() const;
  std::vector<LiveRow> airPlayRows() const;
  // The event log's path.
  static std::string eventLogPath();
  // The running system, as "Debian GNU/Linux 12 (bookworm), kernel 6.1.0-18-amd64".
  static std::string systemVersionText();

  // Standard output of the tool at this absolute path (no search, no shell),
  // standard error discarded; the empty text when it cannot start, times
  // out or writes invalid UTF-8. The first variant's standard input is the
  // null device, the second's is `standardInput`.
  static std::string runCommand(const std::string& path, const std::vector<std::string>& args,
                                std::chrono::duration<double> timeout = defaultToolTimeout);
  static std::string runCommand(const std::string& path, const std::vector<std::string>& args,
                                const std::string& standardInput,
                                std::chrono::duration<double> timeout = defaultToolTimeout);

  // Plain words in place of developer-tool, library and service names.
  static std::string customerFacingDiagnosticsText(std::string_view text);
  static std::string configuredText(std::string_view text);
  std::string relativeAgeText(const std::optional<TimePoint>& at) const;
  static std::string airPlayDisplayText(const AirPlayScreenStreamManager& manager);
  static std::string airPlayFrameSizeText(const AirPlayScreenStreamManager& manager);
  static std::string videoSourceName(VelmoraVideoSourceKind kind);

 signals:
  void infoChanged();
  void isRefreshingChanged();
  void refreshFinished();

 private:
  struct ToolRun {
    std::string output;
    bool started = false;
    bool timedOut = false;
  };
  static ToolRun runTool(const std::string& path, const std::vector<std::string>& args,
                         const std::optional<std::string>& standardInput, std::chrono::duration<double> timeout,
                         std::stop_token stop = {});
  void setRefreshing(bool value);
  // Stores one step's result on the main thread, unless this model is gone.
  void post(std::function<void(DiagnosticsViewModel&)> apply);
  void runSteps(std::stop_token stop);

  AppState& appState_;
  DiagnosticsInfo info_;
  bool isRefreshing_ = false;
  Options options_;
  DispatchQueue& mainQueue_;
  std::shared_ptr<TimeSource> time_;
  UserDefaults& defaults_;
  QPointer<DiagnosticsViewModel> self_;
  std::jthread worker_;
};

}  // namespace velmora
