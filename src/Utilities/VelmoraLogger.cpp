/*
 * Carries the application's log lines into Qt's logging, one Qt category per logger. A line is
 * formatted only after isEnabled lets it through, which asks the thread's mute flag first and then
 * the Qt category; write then hands the finished text to Qt at the matching severity.
 */
#include "Utilities/VelmoraLogger.h"

#include <QMessageLogger>

namespace velmora {

// QtInfoMsg leaves debug lines off unless Qt's logging rules turn them on.
Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)), qtName_(subsystem_ + "." + category_) {
  // QLoggingCategory keeps the name pointer; qtName_ lives as long as this logger.
  qtCategory_ = new QLoggingCategory(qtName_.c_str(), QtInfoMsg);
}

namespace {
// One flag per thread, shared by all loggers, so muting one thread leaves the others writing.
thread_local bool loggerThreadMuted = false;
}  // namespace

void Logger::setThreadMuted(bool muted) { loggerThreadMuted = muted; }
bool Logger::threadMuted() { return loggerThreadMuted; }

bool Logger::isEnabled(LogLevel level) const {
  if (loggerThreadMuted && level != LogLevel::fault) return false;
  switch (level) {
    case LogLevel::debug: return qtCategory_->isDebugEnabled();
    case LogLevel::info:
    case LogLevel::notice: return qtCategory_->isInfoEnabled();
    // Qt has no notice or fault level: notice shares info, error maps to warning and fault to
    // critical. Qt's own fatal level would end the process.
    case LogLevel::error: return qtCategory_->isWarningEnabled();
    case LogLevel::fault: return qtCategory_->isCriticalEnabled();
  }
  return true;
}

void Logger::write(LogLevel level, const std::string& message) const {
  QMessageLogger logger(nullptr, 0, nullptr, qtName_.c_str());
  const char* text = message.c_str();
  switch (level) {
    // The text is passed as an argument, not as the format, so a percent sign in a message is
    // printed as it is.
    case LogLevel::debug: logger.debug("%s", text); break;
    case LogLevel::info:
    case LogLevel::notice: logger.info("%s", text); break;
    case LogLevel::error: logger.warning("%s", text); break;
    case LogLevel::fault: logger.critical("%s", text); break;
  }
}

// Each accessor creates its logger on the first call and never deletes it, so references to it
// stay valid until the process ends.
#define VELMORA_CATEGORY(member, name)                                        \
  const Logger& VelmoraLogger::member() {                                     \
    static const Logger* logger = new Logger(VelmoraLogger::subsystem, name); \
    return *logger;                                                           \
  }

VELMORA_CATEGORY(ui, "UI")
VELMORA_CATEGORY(input, "Input")
VELMORA_CATEGORY(network, "Network")
VELMORA_CATEGORY(autoLaunch, "AutoLaunch")
VELMORA_CATEGORY(menuBar, "MenuBar")
VELMORA_CATEGORY(unlock, "Unlock")
VELMORA_CATEGORY(easyMode, "EasyMode")
VELMORA_CATEGORY(broadcast, "ReplayKit")
VELMORA_CATEGORY(airPlay, "AirPlay")
VELMORA_CATEGORY(video, "Video")
VELMORA_CATEGORY(iosScreenCapture, "IOSScreenCapture")
VELMORA_CATEGORY(frameDiagnostics, "FrameDiagnostics")
VELMORA_CATEGORY(agent, "Agent")
VELMORA_CATEGORY(automation, "Automation")

#undef VELMORA_CATEGORY

}  // namespace velmora
