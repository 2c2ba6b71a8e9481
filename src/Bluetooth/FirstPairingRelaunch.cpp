/*
 * Builds the command line for the waiting shell and starts it detached from this process.
 */
#include "Bluetooth/FirstPairingRelaunch.h"

#include <QProcess>

namespace velmora {

const QString& FirstPairingRelaunch::script() {
  static const QString text =
      QStringLiteral(
          "old_pid=\"$1\"; app_path=\"$2\"; attempts=0; while kill -0 \"$old_pid\" 2>/dev/null && [ \"$attempts\" -lt 100 ]; "
          "do attempts=$((attempts + 1)); sleep 0.1; done; exec \"$app_path\" ") +
      newInstanceArgument;
  return text;
}

QStringList FirstPairingRelaunch::arguments(qint64 pid, const QString& executablePath) {
  // With -c, sh takes the first word after the script as $0. The "velmora-restart" entry fills
  // that place, so that the process id arrives as $1 and the path as $2.
  return {"-c", script(), "velmora-restart", QString::number(pid), executablePath};
}

std::expected<void, QString> FirstPairingRelaunch::launch(qint64 pid, const QString& executablePath) {
  QProcess process;
  process.setProgram("/bin/sh");
  process.setArguments(arguments(pid, executablePath));
  // The shell must outlive us: detached, not our child.
  if (!process.startDetached()) return std::unexpected(process.errorString());
  return {};
}

}  // namespace velmora
