#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Program lookups on the search path. Only absolute entries count: an empty
// or relative entry would run a program from whatever the current folder is.
struct SearchPath {
  // The entries of a PATH value, in order, relative ones dropped.
  static std::vector<std::string> absoluteEntries(std::string_view path);

  // This process's environment for a child that looks a program up itself
  // (such as "/usr/bin/env"): unchanged, except that PATH keeps only its
  // absolute entries.
  static std::map<std::string, std::string> environmentForLookup();

  // This process's environment as it stands.
  static std::map<std::string, std::string> currentEnvironment();
};

}  // namespace velmora
