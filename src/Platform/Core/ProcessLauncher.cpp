/*
 * Starts a child through QProcess, feeds it its input, and then alternates short waits with checks
 * of the stop token and the deadline until it ends. Cancellation and a failed start come back as
 * errors, while a timeout comes back as a completed run with `timedOut` set and the output
 * gathered so far.
 */
#include "Platform/Core/ProcessLauncher.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <chrono>

namespace velmora {

namespace {

// Bounds each wait, and so how long a stop request can go unnoticed.
constexpr int kPollMs = 100;

// The last wait has no limit: SIGKILL cannot be ignored, and the QProcess must not be destroyed
// while its child still runs.
void endChild(QProcess& process, std::chrono::milliseconds grace) {
  if (process.state() == QProcess::NotRunning) return;
  process.terminate();
  if (!process.waitForFinished(static_cast<int>(grace.count()))) {
    process.kill();
    process.waitForFinished(-1);
  }
}

}  // namespace

std::expected<ProcessLauncher::Completed, ProcessLauncher::Error> ProcessLauncher::run(
    const std::string& program, const std::vector<std::string>& arguments, const Options& options,
    std::stop_token stop) {
  QProcess process;
  QStringList args;
  for (const auto& a : arguments) args << QString::fromStdString(a);
  if (options.environment) {
    QProcessEnvironment env;
    for (const auto& [k, v] : *options.environment) env.insert(QString::fromStdString(k), QString::fromStdString(v));
    process.setProcessEnvironment(env);
  }
  if (!options.workingDirectory.empty()) process.setWorkingDirectory(QString::fromStdString(options.workingDirectory));
  if (options.standardInputFromNullDevice) process.setStandardInputFile(QProcess::nullDevice());
  if (options.discardStandardError) process.setStandardErrorFile(QProcess::nullDevice());
  process.start(QString::fromStdString(program), args);
  if (!process.waitForStarted(-1)) {
    return std::unexpected(Error{Failure::launchFailed, process.errorString().toStdString()});
  }
  if (!options.standardInputFromNullDevice && !options.standardInput.empty()) {
    process.write(options.standardInput.data(), static_cast<qint64>(options.standardInput.size()));
  }
  // The child sees end of input once the written bytes are through; without this, one that reads
  // to the end would wait until the deadline.
  process.closeWriteChannel();

  using namespace std::chrono;
  const auto deadline = steady_clock::now() + duration_cast<steady_clock::duration>(options.timeout);
  Completed result;
  // waitForFinished keeps reading both pipes, so a chatty child never blocks on a full pipe.
  while (process.state() != QProcess::NotRunning) {
    if (stop.stop_requested()) {
      endChild(process, options.killGrace);
      return std::unexpected(Error{Failure::cancelled, "cancelled"});
    }
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0) {
      result.timedOut = true;
      endChild(process, options.killGrace);
      break;
    }
    // With 250 ms left this waits at most 100 ms; with 40 ms left, at most 40, so the deadline is
    // not overrun by a whole poll.
    process.waitForFinished(static_cast<int>(std::min<long long>(left, kPollMs)));
  }
  QByteArray out = process.readAllStandardOutput();
  QByteArray err = process.readAllStandardError();
  result.standardOutput.assign(out.constData(), static_cast<std::size_t>(out.size()));
  result.standardError.assign(err.constData(), static_cast<std::size_t>(err.size()));
  result.signalled = process.exitStatus() == QProcess::CrashExit;
  result.exitCode = process.exitCode();
  return result;
}

}  // namespace velmora
