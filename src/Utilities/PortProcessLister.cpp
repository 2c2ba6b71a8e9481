/*
 * Finds the processes on a port by running lsof and parsing the identifiers it prints, and looks
 * up a process's name and user under /proc. Both listings go through runLsof and differ only in
 * the selection they pass to it. Nothing is cached, so a process can end, or its number be reused,
 * between a listing and a lookup; callers have to expect a lookup without a value.
 */
#include "Utilities/PortProcessLister.h"

#include <charconv>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>

#include "Platform/Core/Bytes.h"
#include "Platform/Core/ProcessLauncher.h"
#include "Utilities/SearchPath.h"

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
  // from_chars accepts a minus sign of its own, so without this test "--5" would parse as -5, be
  // negated again and come out as 5.
  if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
  std::int64_t magnitude = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // The 64-bit magnitude lets -2147483648 through: 2147483648 does not fit 32 bits until it has
  // been negated.
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(value);
}

}  // namespace

std::vector<pid_t> PortProcessLister::parseProcessIdentifiers(std::string_view output) {
  std::vector<pid_t> pids;
  if (!isValidUtf8(output)) return pids;
  std::string_view rest = trim(output, " \t\n\r\v\f");
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    // The last line may lack a newline; an empty rest then ends the loop.
    rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
    line = trim(line, " \t");
    if (line.empty()) continue;
    if (auto value = parseInt32(line)) pids.push_back(static_cast<pid_t>(*value));
  }
  return pids;
}

namespace {
std::optional<std::vector<pid_t>> runLsof(std::vector<std::string> arguments, std::chrono::milliseconds timeout) {
  ProcessLauncher::Options options;
  options.timeout = timeout;
  options.killGrace = std::chrono::milliseconds(500);
  options.environment = SearchPath::environmentForLookup();
  arguments.insert(arguments.begin(), "lsof");
  auto result = ProcessLauncher::run("/usr/bin/env", arguments, options);
  // No value means the run failed or timed out, and partial output of a timed-out run is dropped.
  // An empty list means that no identifier was read from the output.
  if (!result || result->timedOut) return std::nullopt;
  return PortProcessLister::parseProcessIdentifiers(result->standardOutput);
}
}  // namespace

std::optional<std::vector<pid_t>> PortProcessLister::list(int port, std::chrono::milliseconds timeout) {
  // With no protocol named, lsof matches TCP and UDP and either end of a connection, so clients
  // connected to a remote port of this number are listed too.
  return runLsof({"-ti", ":" + std::to_string(port)}, timeout);
}

std::optional<std::vector<pid_t>> PortProcessLister::listListeners(int port, std::chrono::milliseconds timeout) {
  return runLsof({"-ti", "TCP:" + std::to_string(port), "-sTCP:LISTEN"}, timeout);
}

std::optional<std::string> PortProcessLister::processName(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  // The file is gone once the process has ended, so the open fails. The kernel cuts this name to
  // 15 bytes.
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!comm || !std::getline(comm, name)) return std::nullopt;
  return name;
}

std::optional<uid_t> PortProcessLister::processUser(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (status && std::getline(status, line)) {
    if (!line.starts_with("Uid:")) continue;
    // "Uid:" then the real, effective, saved and file-system user.
    std::string_view rest = trim(std::string_view(line).substr(4), " \t");
    // Keeps the first field, the real user: "1000" from "1000 1001 1001 1001".
    rest = rest.substr(0, rest.find_first_of(" \t"));
    uid_t uid = 0;
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), uid);
    if (error != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
    return uid;
  }
  return std::nullopt;
}

}  // namespace velmora
