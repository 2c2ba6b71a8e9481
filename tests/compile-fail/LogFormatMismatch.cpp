// Compiled once per case by cmake/CheckLogFormatCompile.cmake: case 0 must
// compile, every other case must fail with the fault it names.
#include <string>

#include "Utilities/VelmoraLogger.h"

using namespace velmora;

// A scoped enum does not convert to int implicitly, so case 0 also shows that %d accepts one.
enum class Phase { idle };

void writeLines(const Logger& log, const std::string& name, double seconds, long count) {
#if LOG_FORMAT_CASE == 0
  // Nine arguments match: %% takes none, while %*d takes two, the width 4 and the value 7.
  log.info("[Check] name=%{public}s seconds=%.1f count=%ld phase=%d enabled=%{bool}d any=%@ at=%p %% width=%*d", name,
           seconds, count, Phase::idle, true, seconds, static_cast<const void*>(&log), 4, 7);
  (void)formatLogMessage("%.0fx%.0f", seconds, seconds);
#elif LOG_FORMAT_CASE == 1
  log.info("[Check] seconds=%d", seconds);
#elif LOG_FORMAT_CASE == 2
  log.info("[Check] name=%{public}s count=%ld", name);
#elif LOG_FORMAT_CASE == 3
  log.info("[Check] name=%{public}s", name, count);
#elif LOG_FORMAT_CASE == 4
  // The percent sign is followed by a bracket, which is no conversion; a literal one is written
  // %%.
  log.info("[Check] done 50%)", count);
#elif LOG_FORMAT_CASE == 5
  log.info("[Check] name=%{secret}s", name);
#elif LOG_FORMAT_CASE == 6
  log.info("[Check] count=%{public}s", count);
#elif LOG_FORMAT_CASE == 7
  // This text exists only at run time, so it cannot be checked during compilation.
  const std::string chosen = name + "=%d";
  log.info(chosen, count);
#endif
  (void)log, (void)name, (void)seconds, (void)count;
}
