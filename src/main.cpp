
#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <cstdio>
#include <optional>

#include "App/VelmoraSharedAppServices.h"
#include "Bluetooth/FirstPairingRelaunch.h"
#include "Platform/Core/PopulatedMemory.h"
#include "Utilities/MediaLibraryLog.h"
#include "VelmoraBuildInfo.h"
#include "Views/App/VelmoraApp.h"
#include "Views/Style/VelmoraAccessibility.h"

namespace {

struct CommandLine {
  std::optional<int> exitStatus{};  // answered without starting
  std::optional<std::string> loopbackFolder{};
  std::string pairedAddress{};
};

// --help and --version are answered from a plain core application, so that
// they work without a display and never start the window system.
CommandLine readCommandLine(int argc, char** argv) {
  QCoreApplication core(argc, argv);
  QCoreApplication::setApplicationName("Velmora");
  QCoreApplication::setApplicationVersion(VELMORA_VERSION);
  QCommandLineParser parser;
  parser.setApplicationDescription(
      "Shows an iPhone's screen in a window (AirPlay screen mirroring or a capture device)\n"
      "and lets you operate the phone from this computer over Bluetooth.");
  // Qt's own options (-platform, -style, -reverse...) are single-dash words;
  // they must not be read as bundles of letters such as -v.
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  const QCommandLineOption help = parser.addHelpOption();
  const QCommandLineOption version = parser.addVersionOption();
  QCommandLineOption newInstance(QString::fromLatin1(velmora::FirstPairingRelaunch::newInstanceArgument).mid(2));
  newInstance.setFlags(QCommandLineOption::HiddenFromHelp);
  parser.addOption(newInstance);
  const QCommandLineOption loopback(
      "bluetooth-loopback",
      "Use an in-process Bluetooth stack whose channels are sockets in FOLDER, in place of BlueZ "
      "(for trying Velmora without a Bluetooth controller).",
      "FOLDER");
  const QCommandLineOption paired("paired", "With --bluetooth-loopback: the phone at ADDRESS is paired and saved.",
                                  "ADDRESS");
  parser.addOption(loopback);
  parser.addOption(paired);
  // Unknown options are left to the toolkit, which takes its own and ignores the rest.
  parser.parse(QCoreApplication::arguments());
  if (parser.isSet(version)) {
    std::printf("%s %s\n", "velmora", VELMORA_VERSION);
    return {.exitStatus = 0};
  }
  if (parser.isSet(help) || parser.optionNames().contains("help-all")) {
    std::fputs(qPrintable(parser.helpText()), stdout);
    return {.exitStatus = 0};
  }
  CommandLine line;
  if (parser.isSet(paired) && !parser.isSet(loopback)) {
    std::fputs("velmora: --paired needs --bluetooth-loopback\n", stderr);
    return {.exitStatus = 2};
  }
  if (parser.isSet(loopback)) {
    const QString folder = parser.value(loopback);
    if (!QFileInfo(folder).isDir()) {
      std::fprintf(stderr, "velmora: the loopback Bluetooth folder %s is not a folder\n", qPrintable(folder));
      return {.exitStatus = 2};
    }
    line.loopbackFolder = QFileInfo(folder).absoluteFilePath().toStdString();
    line.pairedAddress = parser.value(paired).toStdString();
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  velmora::sizeThreadsForAModestFootprint();
  velmora::routeMediaLibraryLog();
  const CommandLine line = readCommandLine(argc, argv);
  if (line.exitStatus) return *line.exitStatus;
  if (line.loopbackFolder)
    velmora::VelmoraSharedAppServices::useLoopbackBluetooth(*line.loopbackFolder, line.pairedAddress);
  // A Wayland client cannot place its own windows; the phone window and its
  // panels need to, so prefer X11 (or XWayland) unless the user chose.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
  QApplication application(argc, argv);
  QApplication::setApplicationVersion(VELMORA_VERSION);
  velmora::VelmoraAccessibility::installApplicationElements();
  velmora::VelmoraApp app;
  return app.run();
}
