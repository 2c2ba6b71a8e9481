/*
 * Splits PATH values and copies the process environment into a map, then joins the two so that a
 * child gets a PATH of absolute entries only.
 */
#include "Utilities/SearchPath.h"

#include <unistd.h>

extern char** environ;

namespace velmora {

std::vector<std::string> SearchPath::absoluteEntries(std::string_view path) {
  std::vector<std::string> entries;
  while (true) {
    // For "/a::b:/c" the pieces are "/a", "", "b" and "/c", of which "/a" and "/c" are kept.
    const auto colon = path.find(':');
    const auto entry = path.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') entries.emplace_back(entry);
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return entries;
}

std::map<std::string, std::string> SearchPath::currentEnvironment() {
  std::map<std::string, std::string> environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    // Splits at the first '=', so a value may contain more of them; for a repeated name emplace
    // keeps the first.
    environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return environment;
}

std::map<std::string, std::string> SearchPath::environmentForLookup() {
  auto environment = currentEnvironment();
  auto path = environment.find("PATH");
  // A missing PATH stays missing; one without absolute entries becomes empty.
  if (path != environment.end()) {
    std::string joined;
    for (const auto& entry : absoluteEntries(path->second)) {
      if (!joined.empty()) joined += ':';
      joined += entry;
    }
    path->second = joined;
  }
  return environment;
}

}  // namespace velmora
