#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Which processes hold a local TCP port, from `lsof`, and who they are.
struct PortProcessLister {
  // The process identifiers of a listing: one decimal 32-bit number per line;
  // blank and malformed lines are skipped, as is text that is not UTF-8.
  static std::vector<pid_t> parseProcessIdentifiers(std::string_view output);

  // Runs "lsof -ti :PORT" through "/usr/bin/env" (absolute search-path
  // entries only) and waits for it, at most `timeout`. No value when the
  // listing could not run or ran out of time.
  static std::optional<std::vector<pid_t>> list(int port, std::chrono::milliseconds timeout);
  // Like list, but only the processes listening on the port
  // ("lsof -ti TCP:PORT -sTCP:LISTEN").
  static std::optional<std::vector<pid_t>> listListeners(int port, std::chrono::milliseconds timeout);

  // The process's short name as the kernel keeps it, if it still exists.
  static std::optional<std::string> processName(pid_t pid);
  // The real user the process runs as, if it still exists.
  static std::optional<uid_t> processUser(pid_t pid);
};

}  // namespace velmora
