#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velmora {

// Brings the on-phone automation server up on a cabled phone. The static
// side reads the build tool's output and finds the code-signing teams.
class WDALauncher {
 public:
  struct TeamName {
    std::string teamID;
    std::string certName;
    bool operator==(const TeamName&) const = default;
  };

  // Build output: a short progress text for one line, the keychain
  // password prompt, a known cause in a whole output, and a sentence for a
  // non-zero exit status. Pure; any thread.
  static std::optional<std::string> extractBuildActivity(const std::string& line);
  static bool isKeychainInteractionPrompt(const std::string& line);
  static std::optional<std::string> diagnoseBuildFailure(const std::string& output);
  static std::string describeExitCode(int status, const std::optional<std::string>& buildOutput,
                                      const std::optional<std::string>& team);

  // Signing teams: from the newest provisioning profile, the development
  // certificates and the code-signing identities. Each tool is waited for
  // at most ten seconds; one that cannot start or answer contributes nothing.
  static std::optional<std::string> detectXcodeAccountTeam();
  static std::vector<std::string> detectDevelopmentTeams();
  static std::vector<std::string> detectCertificateTeams();
  // The profile's team first; never a team twice.
  static std::vector<std::string> detectAllTeamIDs();
  static std::vector<TeamName> detectTeamNames();
  // A list as log lines show it: ["a", "b"].
  static std::string describeList(const std::vector<std::string>& items);
};

}  // namespace velmora
