#include "Utilities/MediaLibraryLog.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "Utilities/PeerLogLimit.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

PeerLogLimit& mediaLibraryLines() {
  static PeerLogLimit* limit = new PeerLogLimit;  // outlives decoder threads at exit
  return *limit;
}

void writeMediaLibraryLine(void* context, int level, const char* format, va_list arguments) {
  if (level > av_log_get_level() || !format) return;
  // One limit for all its messages: noise makes dozens of kinds of them.
  const auto count = mediaLibraryLines().next();
  if (!count) return;
  char line[512];
  int prefix = 0;  // lines come whole or in pieces; each piece is written as a line
  va_list copy;
  va_copy(copy, arguments);
  av_log_format_line2(context, level, format, copy, line, sizeof line, &prefix);
  va_end(copy);
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return;
  const LogLevel logLevel = level <= AV_LOG_ERROR ? LogLevel::error : LogLevel::info;
  const Logger& logger = VelmoraLogger::video();
  if (!logger.isEnabled(logLevel)) return;
  logger.write(logLevel, "[libav] " + text + " count=" + std::to_string(*count));
}

}  // namespace

void routeMediaLibraryLog() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(writeMediaLibraryLine); });
}

}  // namespace velmora
