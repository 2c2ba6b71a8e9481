#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <cstdio>
#include <optional>

#include "Bluetooth/FirstPairingRelaunch.h"
#include "VelmoraBuildInfo.h"
#include "Views/App/VelmoraApp.h"

namespace {

// --help and --version are answered from a plain core application, so that
// they work without a display and never start the window system.
std::optional<int> answerCommandLine(int argc, char** argv) {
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
  // Unknown options are left to the toolkit, which takes its own and ignores the rest.
  parser.parse(QCoreApplication::arguments());
  if (parser.isSet(version)) {
    std::printf("%s %s\n", "velmora", VELMORA_VERSION);
    return 0;
  }
  if (parser.isSet(help) || parser.optionNames().contains("help-all")) {
    std::fputs(qPrintable(parser.helpText()), stdout);
    return 0;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status = answerCommandLine(argc, argv)) return *status;
  // A Wayland client cannot place its own windows; the phone window and its
  // panels need to, so prefer X11 (or XWayland) unless the user chose.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
  QApplication application(argc, argv);
  QApplication::setApplicationVersion(VELMORA_VERSION);
  velmora::VelmoraApp app;
  return app.run();
}
