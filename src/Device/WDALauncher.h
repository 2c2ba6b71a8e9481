#pragma once

#include <QObject>
#include <QProcess>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Utilities/ChildOutputLineBuffer.h"

namespace velmora {

struct WDALauncherError {
  enum class Kind { launchFailed, workspaceNotFound, buildRequired, startFailed };
  Kind kind = Kind::launchFailed;
  std::string text;  // launchFailed: the raw text; startFailed: the start error
  std::string description() const;
  bool operator==(const WDALauncherError&) const = default;
};

// Brings the on-phone automation server up on a cabled phone: from the
// build cache, or after building it with each candidate signing team in
// turn, then starts it as a test run. Main thread only. The static side
// reads the build tool's output.
class WDALauncher : public QObject {
  Q_OBJECT

 public:
  struct State {
    enum class Kind { idle, building, launching, running, failed };
    Kind kind = Kind::idle;
    std::string failure;
    static State failed(std::string text) { return {Kind::failed, std::move(text)}; }
    std::string caseName() const;
    bool operator==(const State&) const = default;
  };
  using LaunchResult = std::expected<void, WDALauncherError>;

  explicit WDALauncher(QObject* parent = nullptr);
  ~WDALauncher() override;

  const State& state() const { return state_; }
  const std::string& buildActivity() const { return buildActivity_; }
  bool isFirstBuild() const { return isFirstBuild_; }
  const std::string& lastBuildOutput() const { return lastBuildOutput_; }
  QProcess* process() const { return process_; }
  bool isActive() const;

  // Starts the server for the phone, from the cache or after a build.
  // `done` is called once the server process has started, or with the
  // failure; at once when the launcher is already active.
  void launchWithCache(const std::string& udid, std::function<void(LaunchResult)> done);
  // Ends the recorded process and any remaining build attempts.
  void stop();

  // The pause after ending left-over runs.
  static constexpr int staleProcessPauseMicroseconds = 500000;

 signals:
  void stateChanged();
  void buildActivityChanged();
  void isFirstBuildChanged();

 private:
  struct Attempt;
  void buildForTesting(const std::string& projectPath, const std::string& udid);
  void tryNextTeam();
  void finishBuildLoop(LaunchResult result);
  void buildForTestingWithTeam(const std::string& projectPath, const std::string& team, const std::string& udid);
  LaunchResult runTestWithoutBuilding(const std::string& xctestrunPath, const std::string& udid);
  void afterBuild();
  void monitorOutput(QProcess& process);
  void drainOutput(QProcess* source, bool atEnd);
  void handleLine(const std::string& line);
  void killStaleXcodebuild();
  QProcess* newProcess(const std::vector<std::string>& arguments);
  void retireProcess();
  void finishLaunch(LaunchResult result);
  void setState(State state);
  void setBuildActivity(std::string text);
  void setFirstBuild(bool value);

 public:
  // Build output: a short progress text for one line, the keychain
  // password prompt, a known cause in a whole output, and a sentence for a
  // non-zero exit status. Pure; any thread.
  static std::optional<std::string> extractBuildActivity(const std::string& line);
  static bool isKeychainInteractionPrompt(const std::string& line);
  static std::optional<std::string> diagnoseBuildFailure(const std::string& output);
  static std::string describeExitCode(int status, const std::optional<std::string>& buildOutput,
                                      const std::optional<std::string>& team);

 private:
  State state_;
  std::string buildActivity_;
  bool isFirstBuild_ = false;
  QProcess* process_ = nullptr;  // a child of this object
  std::unique_ptr<ChildOutputLineBuffer> lines_;
  std::string lastBuildOutput_;

  // The launch in progress: its caller, and the team loop's place.
  std::function<void(LaunchResult)> pendingLaunch_;
  std::string projectPath_;
  std::string udid_;
  std::vector<std::string> candidates_;
  std::size_t nextCandidate_ = 0;
  std::optional<WDALauncherError> lastTeamError_;
  // Bumped by stop(): reports of an earlier launch are then ignored.
  unsigned generation_ = 0;
};

}  // namespace velmora
