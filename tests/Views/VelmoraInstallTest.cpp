// Velmora as a Linux program: its command line answers without a display,
// `cmake --install` makes a tree a desktop accepts (desktop-file-validate)
// whose velmora shows its window with its own icon, and About names the
// version the project was built as, read over AT-SPI.
#include <gtest/gtest.h>

#include <QProcess>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "VelmoraBuildInfo.h"
#include "support/TestPaths.h"
#include "support/TestServices.h"
#include "support/TestSupport.h"
#include "support/VelmoraDesktopSession.h"
#include "support/XDesktop.h"

using namespace velmora::test;
namespace fs = std::filesystem;

namespace {

struct HeadlessRun {
  int exitCode = -1;
  QProcess::ExitStatus status = QProcess::CrashExit;
  std::string out;
};

// The program with no display of any kind, as from a text console or ssh.
HeadlessRun runHeadless(const std::string& program, const QStringList& arguments) {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XAUTHORITY"}) environment.remove(name);
  QProcess process;
  process.setProcessEnvironment(environment);
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(QString::fromStdString(program), arguments);
  HeadlessRun run;
  if (!process.waitForFinished(60000)) {
    process.kill();
    process.waitForFinished();
    return run;
  }
  run.exitCode = process.exitCode();
  run.status = process.exitStatus();
  run.out = process.readAll().toStdString();
  return run;
}

std::string xprop(const std::string& window, const std::string& property) {
  return runCommand({"xprop", "-id", window, property}).out;
}

}  // namespace

TEST(VelmoraCommandLine, HelpAndVersionAnswerWithoutADisplay) {
  const std::string velmora = binaryPath("/src/velmora");
  const struct {
    QStringList arguments;
    std::vector<std::string> expected;
  } cases[] = {
      {{"--help"}, {"Usage:", "--version", "--help"}},
      {{"-h"}, {"Usage:"}},
      {{"--version"}, {std::string("velmora ") + VELMORA_VERSION + "\n"}},
      {{"-v"}, {VELMORA_VERSION}},
      // A toolkit option before it changes nothing.
      {{"-reverse", "--version"}, {VELMORA_VERSION}},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.arguments.join(' ').toStdString());
    const HeadlessRun run = runHeadless(velmora, each.arguments);
    EXPECT_EQ(run.status, QProcess::NormalExit) << run.out;
    EXPECT_EQ(run.exitCode, 0) << run.out;
    for (const auto& text : each.expected) EXPECT_NE(run.out.find(text), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("could not connect to display"), std::string::npos) << run.out;
  }
  // The project's version, not a placeholder.
  EXPECT_STRNE(VELMORA_VERSION, "");
}

// Installed into a prefix of its own, the tree holds the program, its
// resources, a valid desktop entry and its icon in the hicolor theme; the
// installed velmora, with nothing pointing it at the build tree, shows its
// window with that icon.
TEST(VelmoraInstall, AnInstalledTreeIsValidAndItsVelmoraShowsItsWindowWithItsIcon) {
  TempDir prefix("velmora-prefix");
  auto install = runCommand({"cmake", "--install", binaryDir(), "--prefix", prefix.path().string()}, {},
                            std::chrono::seconds(120));
  ASSERT_EQ(install.exitCode, 0) << install.out << install.err;

  const fs::path program = prefix / "bin" / "velmora";
  const fs::path entry = prefix / "share" / "applications" / "velmora.desktop";
  const fs::path icon = prefix / "share" / "icons" / "hicolor" / "scalable" / "apps" / "velmora.svg";
  for (const fs::path& file : {program, entry, icon, prefix / "share" / "velmora" / "velmora.svg"})
    EXPECT_TRUE(fs::is_regular_file(file)) << file;
  ASSERT_TRUE(fs::is_regular_file(program));

  auto validate = runCommand({"desktop-file-validate", entry.string()});
  EXPECT_EQ(validate.exitCode, 0) << validate.out << validate.err;
  EXPECT_EQ(validate.out + validate.err, "");
  const std::string text = readFile(entry);
  EXPECT_NE(text.find("\nExec=velmora\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nIcon=velmora\n"), std::string::npos) << text;
  // The icon is a picture a desktop can draw, also as PNGs of the theme's sizes.
  EXPECT_NE(readFile(icon).find("<svg"), std::string::npos);
  for (const int size : {16, 48, 256}) {
    const std::string side = std::to_string(size);
    const fs::path png = prefix / "share" / "icons" / "hicolor" / (side + "x" + side) / "apps" / "velmora.png";
    EXPECT_EQ(runCommand({"identify", "-format", "%m %wx%h", png.string()}).out, "PNG " + side + "x" + side) << png;
  }

  const HeadlessRun version = runHeadless(program.string(), {"--version"});
  EXPECT_EQ(version.exitCode, 0) << version.out;
  EXPECT_NE(version.out.find(VELMORA_VERSION), std::string::npos) << version.out;

  // The build tree is out of reach: the build's copy of the resources is
  // not where the installed program looks, and no variable points there.
  VelmoraDesktopSession session("1366x768x24");
  ASSERT_TRUE(session.ready()) << session.failure();
  ASSERT_TRUE(session.launch({program.string()}, {{"VELMORA_RESOURCE_DIR", ""}})) << "no window";
  std::string iconProperty;
  EXPECT_TRUE(waitUntil(
      [&] {
        iconProperty = xprop(session.window(), "_NET_WM_ICON");
        return iconProperty.find("_NET_WM_ICON(CARDINAL) =") != std::string::npos;
      },
      std::chrono::seconds(30)))
      << iconProperty;
  // Its windows name the desktop entry they belong to.
  EXPECT_NE(xprop(session.window(), "WM_CLASS").find("\"velmora\""), std::string::npos)
      << xprop(session.window(), "WM_CLASS");
}

// About, over AT-SPI as a screen reader has it: its title whole, the name
// and the version the project was built as; on the X server its window is
// wide enough for a title bar to show that title.
TEST(AboutPanel, ShowsTheProjectVersionUnderItsWholeTitle) {
  VelmoraDesktopSession session("1366x768x24");
  ASSERT_TRUE(session.ready()) << session.failure();
  ASSERT_TRUE(session.launch(binaryPath("/src/velmora"))) << "no window";
  ASSERT_TRUE(session.clickInWindow("Velmora", "menu item")) << session.lastMiss();
  ASSERT_TRUE(session.click("About Velmora", "menu item")) << session.lastMiss();

  auto dialog = session.find("About Velmora", "dialog", 30);
  ASSERT_TRUE(dialog) << session.lastMiss();
  const std::string versionText = std::string("Version ") + VELMORA_VERSION;
  auto version = session.find(versionText, "label");
  ASSERT_TRUE(version) << session.lastMiss();
  EXPECT_TRUE(session.find("Velmora", "label")) << session.lastMiss();
  // The version's line lies inside the panel.
  EXPECT_GE((*version)["x"].get<int>(), (*dialog)["x"].get<int>());
  EXPECT_LE((*version)["x"].get<int>() + (*version)["width"].get<int>(),
            (*dialog)["x"].get<int>() + (*dialog)["width"].get<int>());

  auto found = searchVisibleWindows({"--name", "^About Velmora$"});
  ASSERT_EQ(found.exitCode, 0) << found.out << found.err;
  const std::string window = found.out.substr(0, found.out.find('\n'));
  auto geometry = runCommand({"xdotool", "getwindowgeometry", "--shell", window}).out;
  const auto at = geometry.find("WIDTH=");
  ASSERT_NE(at, std::string::npos) << geometry;
  EXPECT_GE(std::stoi(geometry.substr(at + 6)), 360) << geometry;
  const fs::path shots = fs::path(binaryDir()) / "screenshots";
  fs::create_directories(shots);
  runCommand({"import", "-window", "root", (shots / "about-panel.png").string()});
}
