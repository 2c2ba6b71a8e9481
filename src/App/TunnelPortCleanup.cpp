#include "App/TunnelPortCleanup.h"

#include <signal.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

#include "Platform/Bytes.h"
#include "Platform/ProcessLauncher.h"

namespace velmora {

namespace {

std::string_view trim(std::string_view text, std::string_view characters) {
  const auto first = text.find_first_not_of(characters);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(characters);
  return text.substr(first, last - first + 1);
}

// A decimal 32-bit signed integer with an optional sign and nothing else.
std::optional<std::int32_t> parseInt32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
  std::int64_t magnitude = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(value);
}

}  // namespace

const std::vector<int>& TunnelPortCleanup::defaultPorts() {
  static const std::vector<int> ports{8100, 9100, 9200};
  return ports;
}

std::vector<pid_t> TunnelPortCleanup::parseProcessIdentifiers(std::string_view output) {
  std::vector<pid_t> pids;
  if (!isValidUtf8(output)) return pids;
  std::string_view rest = trim(output, " \t\n\r\v\f");
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
    line = trim(line, " \t");
    if (line.empty()) continue;
    if (auto value = parseInt32(line)) pids.push_back(static_cast<pid_t>(*value));
  }
  return pids;
}

std::vector<pid_t> TunnelPortCleanup::run(const std::vector<int>& ports,
                                          const std::function<bool(pid_t)>& isOwnTunnelProcess, pid_t ownProcess,
                                          std::chrono::milliseconds timeout) {
  std::vector<pid_t> signalled;
  for (int port : ports) {
    ProcessLauncher::Options options;
    options.timeout = timeout;
    options.killGrace = std::chrono::milliseconds(500);
    auto result = ProcessLauncher::run("/usr/bin/env", {"lsof", "-ti", ":" + std::to_string(port)}, options);
    if (!result || result->timedOut) continue;
    for (pid_t pid : parseProcessIdentifiers(result->standardOutput)) {
      if (pid == ownProcess || pid <= 0) continue;
      if (!isOwnTunnelProcess(pid)) continue;
      ::kill(pid, SIGTERM);
      signalled.push_back(pid);
    }
  }
  return signalled;
}

}  // namespace velmora
