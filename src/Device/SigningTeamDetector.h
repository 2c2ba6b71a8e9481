#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velmora {

// Finds the code-signing teams the automation server can be built with:
// from the newest provisioning profile, the development certificates and
// the code-signing identities. Each tool is waited for at most ten seconds;
// one that cannot start or answer contributes nothing. Any thread.
struct SigningTeamDetector {
  struct TeamName {
    std::string teamID;
    std::string certName;
    bool operator==(const TeamName&) const = default;
  };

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
