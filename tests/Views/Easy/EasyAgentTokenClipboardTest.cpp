// The agent endpoint's token copied from an Easy page on a real X server
// (Xvfb, openbox): xclip reads exactly the token from the clipboard, with
// the hint that tells clipboard managers to keep no copy.
#include "Views/ViewHostDesktop.h"

using namespace velmora::test;

namespace {

class EasyAgentTokenClipboard : public ViewHostDesktop {};

TEST_F(EasyAgentTokenClipboard, TheTokenIsOnTheClipboardMarkedSecret) {
  ASSERT_TRUE(programAvailable("xclip")) << "xclip is not installed";
  TempDir dir{"velmora-agent-token"};
  start({"agent-token", dir.path().string()});
  runCommand({"xdotool", "windowactivate", "--sync", window_});
  runCommand({"xdotool", "key", "--window", window_, "c"});
  std::optional<std::string> line;
  while ((line = host_->readLine(std::chrono::seconds(20))) && line->rfind("token ", 0) != 0) {
  }
  ASSERT_TRUE(line) << "no token line";
  const std::string token = line->substr(6);
  ASSERT_GE(token.size(), 32u);
  EXPECT_EQ(runCommand({"xclip", "-o", "-selection", "clipboard"}).out, token);
  EXPECT_NE(
      runCommand({"xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"}).out.find("x-kde-passwordManagerHint"),
      std::string::npos);
  EXPECT_EQ(runCommand({"xclip", "-o", "-selection", "clipboard", "-t", "x-kde-passwordManagerHint"}).out, "secret");
}

}  // namespace
