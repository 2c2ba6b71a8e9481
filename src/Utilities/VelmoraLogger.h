#pragma once

#include <QLoggingCategory>
#include <string>

#include "Utilities/LogFormat.h"

namespace velmora {

enum class LogLevel { debug, info, notice, error, fault };

// A logger of one category under the subsystem "com.tamsel.Velmora". Lines
// take the unified-logging format texts as they are (see formatLogMessage).
class Logger {
 public:
  Logger(std::string subsystem, std::string category);

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }
  const QLoggingCategory& qtCategory() const { return *qtCategory_; }
  bool isEnabled(LogLevel level) const;
  // While set, this thread writes no lines below fault, whatever the
  // category: work done for a peer over its share of the log runs so.
  static void setThreadMuted(bool muted);
  static bool threadMuted();

  void write(LogLevel level, const std::string& message) const;

  template <typename... A>
  void log(LogLevel level, LogFormat<A...> format, const A&... args) const {
    if (isEnabled(level)) write(level, formatRuntimeLogMessage(format.text(), {LogArg(args)...}));
  }
  template <typename... A>
  void debug(LogFormat<A...> format, const A&... args) const {
    log<A...>(LogLevel::debug, format, args...);
  }
  template <typename... A>
  void info(LogFormat<A...> format, const A&... args) const {
    log<A...>(LogLevel::info, format, args...);
  }
  template <typename... A>
  void notice(LogFormat<A...> format, const A&... args) const {
    log<A...>(LogLevel::notice, format, args...);
  }
  template <typename... A>
  void error(LogFormat<A...> format, const A&... args) const {
    log<A...>(LogLevel::error, format, args...);
  }
  template <typename... A>
  void fault(LogFormat<A...> format, const A&... args) const {
    log<A...>(LogLevel::fault, format, args...);
  }

 private:
  std::string subsystem_;
  std::string category_;
  std::string qtName_;
  QLoggingCategory* qtCategory_;
};

// The application's fourteen log categories, each created on first use.
struct VelmoraLogger {
  static constexpr const char* subsystem = "com.tamsel.Velmora";

  static const Logger& ui();
  static const Logger& input();
  static const Logger& network();
  static const Logger& autoLaunch();
  static const Logger& menuBar();
  static const Logger& unlock();
  static const Logger& easyMode();
  static const Logger& broadcast();
  static const Logger& airPlay();
  static const Logger& video();
  static const Logger& iosScreenCapture();
  static const Logger& frameDiagnostics();
  static const Logger& agent();
  static const Logger& automation();
};

}  // namespace velmora
