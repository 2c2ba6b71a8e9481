#pragma once

#include <QString>
#include <QStringList>
#include <expected>

namespace velmora {

// Starts a new Velmora once this process has gone: a detached shell waits
// up to about 10 s for the old process, then runs the executable with
// newInstanceArgument, which skips the hand-over to a running instance.
class FirstPairingRelaunch {
 public:
  static constexpr const char* newInstanceArgument = "--new-instance";
  static const QString& script();
  // "-c", the script, "velmora-restart", the process id, the executable.
  static QStringList arguments(qint64 pid, const QString& executablePath);
  // The error's text when the shell could not be started.
  static std::expected<void, QString> launch(qint64 pid, const QString& executablePath);
};

}  // namespace velmora
