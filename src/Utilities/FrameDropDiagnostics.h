#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velmora {

class SerialQueue;

using DiagnosticDetails = std::map<std::string, std::string>;

// The structured event log: one JSON object per line in
// "frame-diagnostics-latest.jsonl", emptied at each launch, with a summary of
// each record in the unified log. Reports return at once from any thread;
// the file is written on the log's own queue.
class FrameDropDiagnostics {
 public:
  static FrameDropDiagnostics& shared();

  void recordLifecycle(const std::string& source, const std::string& event, const std::string& reason,
                       DiagnosticDetails details, const std::string& severity);
  void recordDrop(const std::string& source, const std::string& stage, const std::string& reason,
                  DiagnosticDetails details);
  void recordWindow(const std::string& source, const std::string& trigger, double windowSeconds,
                    DiagnosticDetails metrics);

  static std::string format(double value, int digits);
  static std::filesystem::path diagnosticsDirectoryURL();
  static std::vector<std::string> recentLines(const std::string& containing, int limit);

  const std::string& sessionID() const { return sessionID_; }
  const std::filesystem::path& logURL() const { return logURL_; }
  // Waits until every report made so far is in the file.
  void flush();

  // Exposed for tests: the value sanitizing and summary rules.
  static std::string sanitize(const std::string& value);
  static std::string summary(const DiagnosticDetails& details);

 private:
  FrameDropDiagnostics();
  void record(const std::string& event, const std::string& source, const std::string& severity,
              DiagnosticDetails details);
  void logToUnifiedLog(const std::string& event, const std::string& source, const std::string& severity,
                       const std::string& summary);
  void write(const std::string& event, const std::string& source, const std::string& severity,
             const DiagnosticDetails& details);

  std::unique_ptr<SerialQueue> queue_;
  std::string sessionID_;
  int processIdentifier_;
  double startedUptime_;
  std::filesystem::path logURL_;
  int fd_ = -1;
};

}  // namespace velmora
