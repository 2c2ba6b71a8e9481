/*
 * Turns the build tool's text into short messages for the user. One path handles a single line and
 * yields a progress text or a keychain prompt flag; the other handles a whole output together with
 * an exit status. describeExitCode() asks diagnoseBuildFailure() for a known cause first and falls
 * back to the status number. Both paths share one lower-case phrase test for the prompt, so a line
 * flagged during the build is also recognised in the full output. In each chain of tests the first
 * match wins.
 */
#include <QString>
#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "Device/WDALauncher.h"

namespace velmora {

namespace {

// Strips spaces and tabs only. The result is a view into the caller's text, so it must not outlive
// that text; a blank line gives an empty view.
std::string_view trimmedHorizontal(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool containsAny(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(), [&](auto part) { return contains(text, part); });
}

std::string lowered(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toLower().toStdString();
}

// The phrases are lower case, so the text must have passed through lowered() first.
bool isKeychainPromptLowered(std::string_view lower) {
  return containsAny(lower, {"password to unlock", "unlock default", "unlock-keychain"});
}

// Returns the last path part of the first blank-separated word that has a slash and a known source
// suffix. "CompileC /b/Foo.o /src/Foo.m" gives "Foo.m", since the object file's suffix does not
// match. Other suffixes, such as ".mm", give nullopt and the caller's general text.
std::optional<std::string> compiledFileName(std::string_view line) {
  std::size_t start = 0;
  // A trailing blank leaves start equal to the size, which is still a valid empty word. After the
  // last word start is size + 1, which ends the loop.
  while (start <= line.size()) {
    auto end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    std::string_view word = line.substr(start, end - start);
    if (contains(word, "/") && (word.ends_with(".swift") || word.ends_with(".m") || word.ends_with(".c"))) {
      return std::string(word.substr(word.rfind('/') + 1));
    }
    start = end + 1;
  }
  return std::nullopt;
}

constexpr const char* kLockedKeychain = "Secure storage is locked. Log back into the system, then retry USB control.";

}  // namespace

std::optional<std::string> WDALauncher::extractBuildActivity(const std::string& rawLine) {
  const std::string_view line = trimmedHorizontal(rawLine);
  if (line.empty()) return std::nullopt;
  if (line.starts_with("CompileSwift") || line.starts_with("CompileC")) {
    if (auto name = compiledFileName(line)) return "Compiling " + *name;
    return "Compiling sources…";
  }
  // The blank after "Ld" is part of the test, so longer words that begin with these letters do not
  // count as linking.
  if (line.starts_with("Ld ")) return "Linking…";
  if (line.starts_with("CodeSign ") || line.starts_with("Sign ")) return "Code signing…";
  if (line.starts_with("CopySwiftLibs")) return "Copying Swift libraries…";
  if (line.starts_with("ProcessInfoPlistFile")) return "Processing Info.plist…";
  if (line.starts_with("RegisterExecutionPolicyException")) return "Registering app…";
  // These phrases are searched for anywhere in the line, because the tool may put other text
  // around them, as in "** BUILD SUCCEEDED **".
  if (contains(line, "BUILD SUCCEEDED")) return "Build succeeded";
  if (contains(line, "Testing started")) return "Installing on device…";
  if (contains(line, "Test Suite") && contains(line, "started")) return "Running on device…";
  return std::nullopt;
}

bool WDALauncher::isKeychainInteractionPrompt(const std::string& line) {
  return isKeychainPromptLowered(lowered(line));
}

std::optional<std::string> WDALauncher::diagnoseBuildFailure(const std::string& output) {
  std::string_view rest = output;
  while (true) {
    const auto end = rest.find('\n');
    // For the last line end is npos, so substr() takes all that is left. The test stands before
    // the break so that a last line without a newline is checked too.
    if (isKeychainPromptLowered(lowered(rest.substr(0, end)))) return kLockedKeychain;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  const QString text = QString::fromStdString(output);
  for (const char* phrase :
       {"User interaction is not allowed", "errSecInteractionNotAllowed", "CSSMERR_CSP_NO_USER_INTERACTION"}) {
    // These phrases match in either case, while the tests below need the exact case.
    if (text.contains(QString::fromUtf8(phrase), Qt::CaseInsensitive)) return kLockedKeychain;
  }
  if (contains(output, "No Account for Team"))
    return "No Apple ID account configured in Xcode. Open Xcode > Settings > Accounts and sign in.";
  // Tested before the profile phrase, so an output with both "cannot be registered" and "No
  // profiles for" is reported as an identifier conflict.
  if (containsAny(output, {"cannot be registered", "is not available"}))
    return "Bundle identifier conflict. Try again — if it persists, open Xcode and change the bundle ID.";
  if (contains(output, "No profiles for"))
    return "No provisioning profile. Connect your iPhone via USB and ensure signing is configured in Xcode.";
  if (containsAny(output, {"developer mode is not enabled", "failed to prepare device for development"}))
    return "USB control setup required. On your iPhone, open Settings > Privacy & Security and allow the device "
           "preparation prompt, then retry USB control.";
  if (contains(output, "requires a development team"))
    return "No signing certificate. Open Xcode > Settings > Accounts > Manage Certificates > + > Apple Development.";
  return std::nullopt;
}

// A cause found in the output outranks the status. The team suffix is added to such a cause and to
// code 65 only: status 65 with team "T1" and no known cause starts with "iPhone control install
// failed (code 65) (team T1)".
std::string WDALauncher::describeExitCode(int status, const std::optional<std::string>& buildOutput,
                                          const std::optional<std::string>& team) {
  const std::string suffix = team ? " (team " + *team + ")" : std::string();
  if (buildOutput) {
    if (auto cause = diagnoseBuildFailure(*buildOutput)) return *cause + suffix;
  }
  switch (status) {
    case 65:
      return "iPhone control install failed (code 65)" + suffix +
             ". Retry — if the problem persists, check the Apple account setup and device trust.";
    case 72: return "The Apple developer components license has not been accepted. Finish their setup and retry.";
    case 70: return "The iOS support component is not installed. Install it in Apple developer settings.";
    default: return "The iPhone control preparation process exited with code " + std::to_string(status) + ".";
  }
}

}  // namespace velmora
