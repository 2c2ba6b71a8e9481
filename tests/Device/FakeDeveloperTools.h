#pragma once

#include <filesystem>
#include <string>

#include "Utilities/ProcessRunner.h"
#include "support/TestSupport.h"

namespace velmora::test {

// A tools folder of recording stand-ins for the phone maker's developer
// tools, which this machine does not have. Each call appends "<name>", its
// arguments one per line and "--" to calls.log; then the tool sources
// NAME.script when present, prints NAME.out and exits with NAME.status.
class FakeDeveloperTools {
 public:
  FakeDeveloperTools() {
    ProcessRunner::setToolsFolder(dir_.path().string());
    for (const char* name : {"xcode-select", "xcrun", "xcodebuild", "security"}) {
      writeExecutable(
          dir_ / name,
          "#!/bin/sh\n"
          "here=$(dirname \"$0\")\n"
          "{ basename \"$0\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; echo --; } >> \"$here/calls.log\"\n"
          "[ -f \"$0.script\" ] && . \"$0.script\"\n"
          "[ -f \"$0.out\" ] && cat \"$0.out\"\n"
          "exit $(cat \"$0.status\" 2>/dev/null || echo 0)\n");
    }
  }
  ~FakeDeveloperTools() { ProcessRunner::setToolsFolder("/usr/bin"); }

  const std::filesystem::path& path() const { return dir_.path(); }
  void answer(const std::string& tool, int status, const std::string& out = {}) {
    writeFile(dir_ / (tool + ".status"), std::to_string(status));
    writeFile(dir_ / (tool + ".out"), out);
  }
  void script(const std::string& tool, const std::string& body) { writeFile(dir_ / (tool + ".script"), body); }
  std::string calls() const {
    std::error_code error;
    return std::filesystem::exists(dir_ / "calls.log", error) ? readFile(dir_ / "calls.log") : std::string();
  }

 private:
  TempDir dir_{"velmora-fake-devtools"};
};

// A fake build tool: a build fails for TEAMAAAAAA with a profile error and
// exit 65, and otherwise leaves a test-run file; the server run announces
// itself with the marker split across two writes and then serves until
// it is ended.
inline constexpr const char* kFakeXcrunBuildAndServe = R"(
case "$2" in
build-for-testing)
  prev=; for a in "$@"; do
    case "$a" in DEVELOPMENT_TEAM=*) team=${a#DEVELOPMENT_TEAM=};; esac
    [ "$prev" = -derivedDataPath ] && dd=$a; prev=$a
  done
  echo "CompileSwift normal arm64 /src/WebDriverAgent/Foo.swift"
  if [ "$team" = TEAMAAAAAA ]; then echo "error: No profiles for 'com.velmora.wda.$team'"; exit 65; fi
  mkdir -p "$dd/Build/Products" && touch "$dd/Build/Products/WebDriverAgentRunner.xctestrun"
  printf '** BUILD SUCC'; sleep 0.2; printf 'EEDED **\n'; exit 0;;
test-without-building)
  [ -f "$here/server.script" ] && . "$here/server.script"
  printf 'Test Suite started\nServer'; sleep 0.2; printf 'URLHere->http://127.0.0.1:8100<-ServerURLHere\n'
  exec sleep 60;;
esac
exit 0
)";

}  // namespace velmora::test
