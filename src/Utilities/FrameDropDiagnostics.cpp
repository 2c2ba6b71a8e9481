/*
 * Records frame-pipeline events both in the application log and as JSON lines in a private file.
 * The recordLifecycle(), recordDrop() and recordWindow() helpers add their fixed details and pass
 * through record(), which thins out cable-capture records, sanitizes the values, logs at once and
 * queues the file write. Writes run on a serial queue, so lines do not interleave and callers do
 * not wait for the disk. recentLines() reads the file back by path, so call flush() first when
 * records just made must be included.
 */
#include "Utilities/FrameDropDiagnostics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QStandardPaths>
#include <QString>
#include <QTextBoundaryFinder>
#include <QUuid>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "Platform/Core/Bytes.h"
#include "Platform/Core/FileSafety.h"
#include "Platform/Queues/SerialQueue.h"
#include "Platform/Storage/JsonWriter.h"
#include "Utilities/PeerLogLimit.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

// Counted in grapheme clusters, not bytes.
constexpr std::size_t kMaxValueCharacters = 512;
const char* const kFileName = "frame-diagnostics-latest.jsonl";
// The file empties itself past this size, and a reader takes at most its
// last stretch of this size.
constexpr off_t kMaximumLogBytes = 8 * 1024 * 1024;
constexpr std::streamoff kMaximumTailBytes = 1024 * 1024;

// Records of one kind that a device or peer causes per buffer, per frame or
// per message: the first few, then one a second with their count.
PeerLogLimit& recordLimit() {
  static PeerLogLimit* limit = new PeerLogLimit(PeerLogLimit::Pace::perSecond);
  return *limit;
}

// The monotonic clock ignores changes to the wall clock, so differences between two readings are
// usable as durations.
double systemUptime() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string isoTimestampWithMilliseconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  gmtime_r(&ts.tv_sec, &tm);
  char buf[64];
  // UTC, with the milliseconds cut rather than rounded: 6,999,999 ns prints as .006.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ts.tv_nsec / 1000000));
  return buf;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
}

}  // namespace

FrameDropDiagnostics& FrameDropDiagnostics::shared() {
  // Deliberately never destroyed, so queued writes that hold `this` cannot outlive the instance
  // during exit.
  static FrameDropDiagnostics* instance = new FrameDropDiagnostics();
  return *instance;
}

FrameDropDiagnostics::FrameDropDiagnostics()
    : queue_(std::make_unique<SerialQueue>("com.tamsel.Velmora.frameDiagnostics.writer")),
      sessionID_(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString()),
      processIdentifier_(static_cast<int>(::getpid())),
      startedUptime_(systemUptime()),
      logURL_(diagnosticsDirectoryURL() / kFileName) {
  std::string error;
  // The folder has to exist before the file can be opened. With a negative fd_, records still
  // reach the application log and only the file output is skipped.
  if (createPrivateDirectories(diagnosticsDirectoryURL(), error)) fd_ = openPrivateFile(logURL_, true, error);
  if (fd_ < 0) {
    VelmoraLogger::frameDiagnostics().error(
        "[FrameDiagnostics] failed to open JSONL log path=%{public}s error=%{public}s", logURL_.string(), error);
  }
  // Must stay last in the constructor, as record() uses the queue, the path and the descriptor set
  // up above.
  record("sessionStart", "diagnostics", "info",
         {{"path", logURL_.string()}, {"reason", "frame diagnostics initialized"}});
}

std::filesystem::path FrameDropDiagnostics::diagnosticsDirectoryURL() {
  QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  return std::filesystem::path(base.toStdString()) / "Velmora" / "FrameDiagnostics";
}

std::string FrameDropDiagnostics::format(double value, int digits) { return formatLogMessage("%.*f", digits, value); }

std::string FrameDropDiagnostics::sanitize(const std::string& value) {
  std::string out = value;
  // Line breaks become visible two-character escapes, so a value cannot split a log line. This
  // happens before the length check, so each escape counts as two characters.
  replaceAll(out, "\n", "\\n");
  replaceAll(out, "\r", "\\r");
  if (out.size() <= kMaxValueCharacters) return out;  // bytes bound characters from above
  QString text = QString::fromStdString(out);
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  std::size_t count = 0;
  qsizetype cut = -1;
  // Each step moves over one grapheme cluster, so the cut cannot fall inside an accented letter or
  // a joined emoji.
  while (finder.toNextBoundary() != -1) {
    if (++count == kMaxValueCharacters) {
      cut = finder.position();
      break;
    }
  }
  // Exactly 512 clusters put the cut at the end of the text and leave it whole; 513 keep the first
  // 512 and gain the suffix.
  if (cut < 0 || cut >= text.size()) return out;
  return text.left(cut).toStdString() + "...truncated";
}

std::string FrameDropDiagnostics::summary(const DiagnosticDetails& details) {
  std::string out;
  for (const auto& [key, value] : details) {  // std::map keeps keys in ascending order
    if (!out.empty()) out.push_back(' ');
    out += key;
    out.push_back('=');
    out += value;
  }
  return out;
}

void FrameDropDiagnostics::recordLifecycle(const std::string& source, const std::string& event,
                                           const std::string& reason, DiagnosticDetails details,
                                           const std::string& severity) {
  // Overwrites a "reason" the caller may already have put in the details; the other helpers treat
  // their own keys the same way.
  details["reason"] = reason;
  record(event, source, severity, std::move(details));
}

void FrameDropDiagnostics::recordDrop(const std::string& source, const std::string& stage, const std::string& reason,
                                      DiagnosticDetails details) {
  details["stage"] = stage;
  details["reason"] = reason;
  record("drop", source, "warning", std::move(details));
}

void FrameDropDiagnostics::recordWindow(const std::string& source, const std::string& trigger, double windowSeconds,
                                        DiagnosticDetails metrics) {
  metrics["trigger"] = trigger;
  // Stored as text with two decimals, so 1.5 becomes "1.50".
  metrics["windowSeconds"] = format(windowSeconds, 2);
  record("window", source, "info", std::move(metrics));
}

void FrameDropDiagnostics::record(const std::string& event, const std::string& source, const std::string& severity,
                                  DiagnosticDetails details) {
  // The cable capture's records come at the rate its device sends buffers
  // and formats; the others at the user's own pace.
  if (source.starts_with("nativeAVCapture")) {
    auto stage = details.find("stage");
    // Each combination of source, event and stage is paced separately, so a flood of one kind does
    // not hide another. A record without a stage uses an empty last part.
    const auto count =
        recordLimit().next(source + "/" + event + "/" + (stage == details.end() ? std::string() : stage->second));
    if (!count) return;
    // The count is added only beyond the first few records, where a line may stand for several.
    if (*count > PeerLogLimit::firstLines) details["count"] = std::to_string(*count);
  }
  // Done before both outputs, so the log and the file carry the same shortened values.
  for (auto& [key, value] : details) value = sanitize(value);
  logToUnifiedLog(event, source, severity, summary(details));
  queue_->async(
      [this, event, source, severity, details = std::move(details)] { write(event, source, severity, details); });
}

void FrameDropDiagnostics::logToUnifiedLog(const std::string& event, const std::string& source,
                                           const std::string& severity, const std::string& summaryText) {
  // Warnings are logged at error level, which includes every drop; other severities become info.
  LogLevel level = (severity == "error" || severity == "warning") ? LogLevel::error : LogLevel::info;
  VelmoraLogger::frameDiagnostics().log(
      level, "[FrameDiagnostics] event=%{public}s source=%{public}s %{public}s file=%{public}s", event, source,
      summaryText, logURL_.string());
}

// Runs on the writer queue. The timestamp and uptime are therefore taken when the record is
// written, which can be later than the call to record().
void FrameDropDiagnostics::write(const std::string& event, const std::string& source, const std::string& severity,
                                 const DiagnosticDetails& details) {
  nlohmann::ordered_json record;
  record["timestamp"] = isoTimestampWithMilliseconds();
  record["uptimeSeconds"] = systemUptime() - startedUptime_;
  record["processIdentifier"] = processIdentifier_;
  record["sessionID"] = sessionID_;
  record["event"] = event;
  record["source"] = source;
  record["severity"] = severity;
  nlohmann::ordered_json detailObject = nlohmann::ordered_json::object();
  for (const auto& [k, v] : details) detailObject[k] = v;
  record["details"] = std::move(detailObject);
  std::string line = JsonWriter::write(record) + "\n";
  if (fd_ < 0) return;
  // The size is checked before the write, so the file can pass the limit by one record before the
  // next one empties it. Truncating does not move the file offset, hence the seek back to the
  // start. If truncation fails, the record is appended.
  if (::lseek(fd_, 0, SEEK_END) > kMaximumLogBytes && ::ftruncate(fd_, 0) == 0) ::lseek(fd_, 0, SEEK_SET);
  std::size_t written = 0;
  // write() may take only part of the line, so the loop goes on from what was accepted. An
  // interrupted call is repeated; any other failure gives up the rest of the record.
  while (written < line.size()) {
    ssize_t n = ::write(fd_, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::fsync(fd_);
}

// Waits for the queued writes, so it must not be called from a block on that same queue.
void FrameDropDiagnostics::flush() { queue_->drain(); }

std::vector<std::string> FrameDropDiagnostics::recentLines(const std::string& containing, int limit) {
  if (limit <= 0 || containing.empty()) return {};
  std::ifstream in(diagnosticsDirectoryURL() / kFileName, std::ios::binary);
  if (!in) return {};
  // Only the file's last stretch, from its first whole line.
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // A 3 MiB file is read from offset 2 MiB, a file of up to 1 MiB from its start.
  const std::streamoff from = size > kMaximumTailBytes ? size - kMaximumTailBytes : 0;
  in.seekg(from);
  std::string text(static_cast<std::size_t>(std::max<std::streamoff>(size - from, 0)), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Keeps only the bytes really read, as the file may have been emptied since its size was taken.
  text.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  if (from > 0) {
    const auto firstLineEnd = text.find('\n');
    // Drops the first, probably partial line. This also removes a UTF-8 character cut by the
    // offset, which would otherwise fail the check below. Without any line feed nothing remains.
    text.erase(0, firstLineEnd == std::string::npos ? text.size() : firstLineEnd + 1);
  }
  // One invalid sequence anywhere in the stretch makes the whole result empty.
  if (!isValidUtf8(text)) return {};
  std::vector<std::string> lines;
  std::size_t start = 0;
  // At the last piece `end` equals the size, so `start` moves one past it and the loop ends. Empty
  // lines are skipped.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::vector<std::string> selected;
  for (auto it = lines.rbegin(); it != lines.rend() && static_cast<int>(selected.size()) < limit; ++it) {
    if (it->find(containing) != std::string::npos) selected.push_back(*it);
  }
  return {selected.rbegin(), selected.rend()};
}

}  // namespace velmora
