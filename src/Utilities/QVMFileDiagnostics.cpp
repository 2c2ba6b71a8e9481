/*
 * Appends timestamped lines to a private trace file without making the caller wait for the disk. A
 * caller's thread checks only the switch, which is read from the defaults once and guarded by a
 * mutex; the line then goes to a serial queue, whose first job opens the file. The descriptor is
 * used only on that queue, so writing takes no lock.
 */
#include "Utilities/QVMFileDiagnostics.h"
#include "Utilities/LogFormat.h"

#include <fcntl.h>
#include <unistd.h>

#include <QStandardPaths>
#include <charconv>
#include <cmath>
#include <ctime>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/Core/FileSafety.h"
#include "Platform/Queues/SerialQueue.h"
#include "Platform/Storage/UserDefaults.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

struct TraceState {
  std::mutex mutex;
  bool configured = false;
  bool enabled = false;
  std::optional<std::filesystem::path> path;  // the default, found when first written
  // Only touched on the queue.
  bool handleMade = false;
  int fd = -1;
};

// Allocated once and never destroyed, so a line logged while the process exits still finds it.
TraceState& state() {
  static TraceState* s = new TraceState();
  return *s;
}

SerialQueue& queue() {
  static SerialQueue* q = new SerialQueue("com.quorrin.qvm.filediag");
  return *q;
}

std::string isoNowSeconds() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Creates the trace file empty, refusing links and files of other users.
void makeHandle(TraceState& s) {
  // Set before the attempt, so a refused file is reported once and not tried again for each line.
  s.handleMade = true;
  if (!s.path) s.path = QVMFileDiagnostics::defaultPath();
  std::string error = "no private folder for it";
  s.fd = s.path->empty() ? -1 : openPrivateFile(*s.path, /*truncate=*/true, error);
  if (s.fd < 0) {
    VelmoraLogger::ui().error("[QVMFileDiagnostics] trace file refused path=%{public}s reason=%{public}s",
                              s.path->string(), error);
  }
}

void writeLine(const std::string& message) {
  TraceState& s = state();
  if (!s.handleMade) makeHandle(s);
  if (s.fd < 0) return;
  std::string line = "[" + isoNowSeconds() + "] " + message + "\n";
  off_t offset = ::lseek(s.fd, 0, SEEK_CUR);
  // Checked before writing, so the file can pass the limit by one line: at offset 8388608 the line
  // is still appended, and the next one starts the file over.
  if (offset >= 0 && static_cast<std::uint64_t>(offset) > QVMFileDiagnostics::maximumSize) {
    // Truncating leaves the offset where it was; without the seek the next write would leave a
    // hole of zeros before it.
    if (::ftruncate(s.fd, 0) == 0) ::lseek(s.fd, 0, SEEK_SET);
  }
  std::size_t written = 0;
  // A write may take only part of the line, so the loop continues from there; on an error the rest
  // of the line is dropped.
  while (written < line.size()) {
    ssize_t n = ::write(s.fd, line.data() + written, line.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::filesystem::path QVMFileDiagnostics::defaultPath() {
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && isOwnPrivateFolder(runtime.toStdString()))
    return std::filesystem::path(runtime.toStdString()) / "qvm-diag.txt";
  const std::filesystem::path folder =
      std::filesystem::path(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation).toStdString()) /
      "velmora";
  std::string error;
  if (!createPrivateDirectories(folder, error) || !isOwnPrivateFolder(folder)) return {};
  return folder / "qvm-diag.txt";
}

bool QVMFileDiagnostics::isEnabled() {
  TraceState& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.configured) {
    s.enabled = UserDefaults::standard().boolForKey("QVMDiagnostics");
    s.configured = true;
  }
  return s.enabled;
}

void QVMFileDiagnostics::log(const std::string& message) {
  if (!isEnabled()) return;
  queue().async([message] { writeLine(message); });
}

void QVMFileDiagnostics::flush() { queue().drain(); }

void QVMFileDiagnostics::configureForTesting(bool enabled, std::filesystem::path path) {
  // Lines queued so far still go to the old file; the swap then runs on the queue, where no write
  // can be halfway.
  flush();
  queue().sync([&] {
    TraceState& s = state();
    std::lock_guard lock(s.mutex);
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
    s.handleMade = false;
    s.configured = true;
    s.enabled = enabled;
    // An empty path still counts as set, so makeHandle refuses it and does not fall back to
    // defaultPath.
    s.path = std::move(path);
  });
}

}  // namespace velmora
