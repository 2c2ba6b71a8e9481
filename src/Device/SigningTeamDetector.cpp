/*
 * Collects team identifiers by running the `security` and `openssl` command-line tools and parsing
 * their text. One source is the newest provisioning profile, another the certificates' subject
 * lines, a third the list of code-signing identities. detectAllTeamIDs merges all three with the
 * profile's team in front, while detectTeamNames reads the identities alone and keeps the
 * certificate names. The functions share no mutable state and block while a tool runs; a tool
 * without usable output shows up as nullopt and its source is left out.
 */
#include "Device/SigningTeamDetector.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <system_error>

#include "Platform/Core/Bytes.h"
#include "Platform/Core/ProcessLauncher.h"
#include "Utilities/ProcessRunner.h"
#include "Utilities/SearchPath.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kToolTimeout{10};
constexpr std::size_t kMinimumTeamLength = 10;

// Standard output of a tool that ran to its end, when it is UTF-8.
std::optional<std::string> toolOutput(const std::string& program, const std::vector<std::string>& arguments,
                                      const std::string& input = {}) {
  ProcessLauncher::Options options;
  options.timeout = kToolTimeout;
  options.standardInput = input;
  options.environment = SearchPath::environmentForLookup();
  auto result = ProcessLauncher::run(program, arguments, options);
  // The exit status is not tested here, so callers must cope with empty or unexpected text.
  if (!result || result->timedOut || !isValidUtf8(result->standardOutput)) return std::nullopt;
  return std::move(result->standardOutput);
}

// The keychain tool is one of the developer tools; openssl is looked up on
// the (absolute) search path.
std::optional<std::string> security(const std::vector<std::string>& arguments) {
  return toolOutput(ProcessRunner::toolsFolder() + "/security", arguments);
}
std::optional<std::string> openssl(std::vector<std::string> arguments, const std::string& input = {}) {
  arguments.insert(arguments.begin(), "openssl");
  return toolOutput("/usr/bin/env", arguments, input);
}

// The views point into `text`, which must outlive them. A trailing newline yields a last empty
// line: "a\nb\n" gives "a", "b" and "".
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> result;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find('\n', start);
    result.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return result;
    start = end + 1;
  }
}

std::string trimmedHorizontal(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  // For "\tab " the first kept index is 1 and the last is 2, so 2 - 1 + 1 = 2 characters remain.
  return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

void addUnique(std::vector<std::string>& list, const std::string& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

// The search resumes at the cut itself, so directly repeated parts are removed as well.
void removeAll(std::string& text, std::string_view part) {
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at)) text.erase(at, part.size());
}

fs::path profilesFolder() {
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "/") / "Library/Developer/Xcode/UserData/Provisioning Profiles";
}

}  // namespace

std::string SigningTeamDetector::describeList(const std::vector<std::string>& items) {
  std::string text = "[";
  for (std::size_t i = 0; i < items.size(); ++i) text += (i ? ", \"" : "\"") + items[i] + "\"";
  return text + "]";
}

std::optional<std::string> SigningTeamDetector::detectXcodeAccountTeam() {
  const auto& log = VelmoraLogger::autoLaunch();
  std::error_code error;
  // The error_code overload reports a missing folder through `error` instead of throwing.
  fs::directory_iterator it(profilesFolder(), error);
  if (error) {
    log.info("WDALauncher: no provisioning profiles directory found");
    return std::nullopt;
  }
  using Clock = fs::file_time_type;
  std::vector<std::pair<Clock, fs::path>> profiles;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    if (it->path().extension() != ".mobileprovision") continue;
    std::error_code timeError;
    auto modified = fs::last_write_time(it->path(), timeError);
    // A profile whose time can't be read gets the earliest possible time: it sorts last but is
    // still used when there is no other.
    profiles.emplace_back(timeError ? Clock::min() : modified, it->path());
  }
  if (profiles.empty()) {
    log.info("WDALauncher: no .mobileprovision files found");
    return std::nullopt;
  }
  // Newest first; the stable sort keeps profiles with equal times in the order the folder listed
  // them.
  std::stable_sort(profiles.begin(), profiles.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  const fs::path& newest = profiles.front().second;
  // The profile is a signed property list; its content is what we read,
  // the signature is not checked here.
  const auto plist = openssl({"cms", "-verify", "-noverify", "-inform", "DER", "-in", newest.string()});
  if (!plist) return std::nullopt;

  std::vector<std::string> collected;
  // A small line scanner instead of a property list parser, so it relies on each element standing
  // on its own line. The TeamIdentifier key switches it on, a line such as
  // <string>ABCDE12345</string> adds ABCDE12345, and </array> switches it off, so strings under
  // other keys are not taken for teams.
  bool inList = false;
  for (auto raw : lines(*plist)) {
    const std::string line = trimmedHorizontal(raw);
    if (line == "<key>TeamIdentifier</key>") {
      inList = true;
      continue;
    }
    if (!inList) continue;
    if (line == "</array>") {
      inList = false;
    } else if (line.starts_with("<string>") && line.ends_with("</string>")) {
      std::string value = line;
      removeAll(value, "<string>");
      removeAll(value, "</string>");
      if (value.size() >= kMinimumTeamLength) collected.push_back(value);
    }
  }
  if (collected.empty()) {
    log.info("WDALauncher: could not extract TeamIdentifier from provisioning profile");
    return std::nullopt;
  }
  log.info("WDALauncher: provisioning profile team = %s (from %s)", collected.front(), newest.filename().string());
  return collected.front();
}

// Splits the PEM output into single certificates and asks openssl for the subject of each, because
// `openssl x509` reads just one certificate from its input. The organizational unit (OU) in the
// subject is taken as the team.
std::vector<std::string> SigningTeamDetector::detectDevelopmentTeams() {
  const auto pem = security({"find-certificate", "-a", "-c", "Apple Development", "-p"});
  if (!pem || pem->empty()) return {};
  static const std::string kEnd = "-----END CERTIFICATE-----";
  static const std::regex kUnit(R"(OU\s*=\s*([A-Z0-9]+))");
  std::vector<std::string> teams;
  std::size_t start = 0;
  while (start < pem->size()) {
    auto end = pem->find(kEnd, start);
    // The cut stops before the end marker, so the marker is put back to make a complete
    // certificate. The rest after the last marker gets one too, but is skipped below because it
    // has no begin marker.
    const std::string piece = pem->substr(start, end == std::string::npos ? std::string::npos : end - start) + kEnd;
    start = end == std::string::npos ? pem->size() : end + kEnd.size();
    if (piece.find("-----BEGIN CERTIFICATE-----") == std::string::npos) continue;
    const auto subject = openssl({"x509", "-noout", "-subject"}, piece);
    if (!subject) continue;
    std::smatch match;
    if (!std::regex_search(*subject, match, kUnit)) continue;
    const std::string whole = match.str(0);
    // Both "OU = ABCDE12345" and "OU=ABCDE12345" match; the text after the last '=', trimmed,
    // gives ABCDE12345.
    const std::string team = trimmedHorizontal(std::string_view(whole).substr(whole.rfind('=') + 1));
    if (!team.empty()) addUnique(teams, team);
  }
  VelmoraLogger::autoLaunch().info("WDALauncher: detected development teams: %s", describeList(teams));
  return teams;
}

std::vector<std::string> SigningTeamDetector::detectCertificateTeams() {
  auto teams = detectDevelopmentTeams();
  if (const auto identities = security({"find-identity", "-v", "-p", "codesigning"})) {
    static const std::regex kCode(R"(\(([A-Z0-9]+)\))");
    for (auto raw : lines(*identities)) {
      const std::string line(raw);
      std::smatch match;
      // Only the first bracketed group of capitals and digits on a line is looked at. If it is
      // shorter than the minimum, the line adds nothing.
      if (std::regex_search(line, match, kCode) && match.length(1) >= static_cast<long>(kMinimumTeamLength))
        addUnique(teams, match.str(1));
    }
  }
  return teams;
}

std::vector<std::string> SigningTeamDetector::detectAllTeamIDs() {
  const auto& log = VelmoraLogger::autoLaunch();
  if (auto primary = detectXcodeAccountTeam()) {
    std::vector<std::string> teams{*primary};
    // With A from the profile and B, A from the certificates, the result is A, B.
    for (const auto& team : detectCertificateTeams()) addUnique(teams, team);
    log.info("WDALauncher: detected teams (Xcode primary): %s", describeList(teams));
    return teams;
  }
  auto teams = detectCertificateTeams();
  log.info("WDALauncher: detected teams (cert-only fallback): %s", describeList(teams));
  return teams;
}

std::vector<SigningTeamDetector::TeamName> SigningTeamDetector::detectTeamNames() {
  const auto identities = security({"find-identity", "-v", "-p", "codesigning"});
  if (!identities) return {};
  // The code must stand directly before the closing quote, so "Apple Development: Sample (Work)
  // (ABCDE12345)" gives the name "Sample (Work)" and the ID ABCDE12345. The `re` delimiter is
  // needed because the pattern itself contains )" and would otherwise end the raw string.
  static const std::regex kIdentity(R"re("Apple Development:\s*([^"]+?)\s*\(([A-Z0-9]+)\)")re");
  std::vector<TeamName> names;
  std::vector<std::string> described;
  for (auto raw : lines(*identities)) {
    const std::string line(raw);
    std::smatch match;
    if (!std::regex_search(line, match, kIdentity)) continue;
    const std::string id = match.str(2);
    if (id.size() < kMinimumTeamLength) continue;
    // Repeats are kept: two identities of one team give two entries, each with its own certificate
    // name.
    names.push_back({id, trimmedHorizontal(match.str(1))});
    described.push_back(id + " (" + names.back().certName + ")");
  }
  VelmoraLogger::autoLaunch().info("WDALauncher: detected team names: %s", describeList(described));
  return names;
}

}  // namespace velmora
