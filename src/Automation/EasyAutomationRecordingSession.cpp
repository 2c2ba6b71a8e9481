/*
 * Creates a recording's folders, writes its key frames and stores its manifest. make() sets up the
 * identifier, clocks, folders, encoder and journal, and writeFrame() needs the folder and encoder
 * it prepared. While the recording runs, events gather in the public vector; manifest() then
 * copies them with the end times, and save() encodes that copy and hands it to saveEncoded(),
 * which the journal's repair also uses. Frames and manifest alike are first written under another
 * name, so that a half-written file does not appear under the final one.
 */
#include "Automation/EasyAutomationRecordingSession.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QSaveFile>
#include <QUuid>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "Automation/EasyAutomationStorage.h"
#include "Platform/Core/FileSafety.h"
#include "Platform/Video/JpegEncoder.h"

namespace velmora {

// There is no default case, so a compiler can warn when a new enumerator is not handled. The last
// return covers values outside the enumeration.
std::string_view toString(EasyAutomationRecordingError error) {
  switch (error) {
    case EasyAutomationRecordingError::frameDestinationUnavailable: return "frameDestinationUnavailable";
    case EasyAutomationRecordingError::frameFinalizeFailed: return "frameFinalizeFailed";
  }
  return "unknown";
}

// Gives, for instance, "EasyAutomationRecordingError.frameFinalizeFailed (No space left on
// device)", and no parentheses when there is no detail.
std::string EasyAutomationRecordingSession::FrameError::description() const {
  return "EasyAutomationRecordingError." + std::string(toString(code)) + (detail.empty() ? "" : " (" + detail + ")");
}

namespace {

double secondsSince1970(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// The encoder is held by a shared_ptr because std::function needs a callable that can be copied.
// It lives as long as the returned function does.
EasyAutomationRecordingSession::FrameEncoder makeFrameEncoder() {
  // One encoder per recording, so that its output buffer is reused for
  // every key frame.
  auto encoder = std::make_shared<JpegEncoder>(JpegEncoder::qualityFromFraction(0.82));
  return [encoder](const QImage& image) -> std::expected<std::span<const std::uint8_t>, std::string> {
    auto bytes = encoder->encode(image);
    if (!bytes) return std::unexpected(std::string(toString(bytes.error())));
    return *bytes;
  };
}

// Continues after partial writes and interruptions. When write() fails, errno is left as it was
// set, for writeFrame() to report.
bool writeAll(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// UTC keeps the names in order when the time zone or summer time changes. The UUID part tells
// apart recordings started within the same second.
std::string EasyAutomationRecordingSession::makeIdentifier(std::chrono::system_clock::time_point date) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(date);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  const std::string uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).left(8).toLower().toStdString();
  return "easy-automation-" + std::string(stamp) + "-" + uuid;
}

std::expected<std::unique_ptr<EasyAutomationRecordingSession>, std::string> EasyAutomationRecordingSession::make(
    const EasyAgentStatusSnapshot& status, std::chrono::system_clock::time_point startedAt,
    std::chrono::steady_clock::time_point monotonicStart) {
  auto session = std::make_unique<EasyAutomationRecordingSession>();
  session->startedAt = secondsSince1970(startedAt);
  session->startTime = startedAt;
  session->monotonicStartTime = monotonicStart;
  session->id = makeIdentifier(startedAt);
  auto root = EasyAutomationStorage::automationRootDirectory(true);
  if (!root) return std::unexpected(root.error());
  session->directory = *root / session->id;
  session->framesDirectory = session->directory / "frames";
  session->initialGeometry = EasyAutomationGeometrySnapshot(status);
  // Both folders are new: mkdir neither follows nor reuses what is there.
  for (const auto& dir : {session->directory, session->framesDirectory}) {
    // The session folder has to come first in the list, since mkdir() does not create missing
    // parents.
    if (::mkdir(dir.c_str(), 0700) != 0)
      return std::unexpected(std::string(std::strerror(errno)) + ": " + dir.string());
  }
  session->encoder_ = makeFrameEncoder();
  auto journal = EasyAutomationRecordingJournal::create(session->directory, session->id, session->startedAt,
                                                        session->initialGeometry);
  // A journal that cannot be made does not stop the recording, unlike a folder that cannot: the
  // reason is kept and the session is returned without one.
  if (journal) session->journal = std::move(*journal);
  else session->journalError = journal.error();
  return session;
}

std::expected<EasyAutomationRecordedFrame, EasyAutomationRecordingSession::FrameError>
EasyAutomationRecordingSession::writeFrame(const QImage& image, std::int64_t eventSequence, double timestamp) {
  char name[40];
  // Padded to five digits but never cut: 7 gives "event-00007.jpg" and 123456 gives
  // "event-123456.jpg". The longest 64-bit number still fits the buffer.
  std::snprintf(name, sizeof name, "event-%05lld.jpg", static_cast<long long>(eventSequence));
  const std::filesystem::path path = framesDirectory / name;
  // Written under a name of its own and linked into place whole: a kill
  // mid-write leaves only a partial file, which the repair sweeps.
  const std::filesystem::path partial = framesDirectory / (std::string(name) + partialFrameSuffix);
  std::string error;
  const int fd = createPrivateFileExclusive(partial, error);
  if (fd < 0) return std::unexpected(FrameError{EasyAutomationRecordingError::frameDestinationUnavailable, error});
  auto bytes = encoder_(image);
  if (!bytes || !writeAll(fd, *bytes)) {
    // If there are bytes, it was the write that failed and errno tells why; otherwise the encoder
    // gives the reason. Both are read before close() and unlink() can change errno.
    error = bytes ? std::string(std::strerror(errno)) : bytes.error();
    ::close(fd);
    ::unlink(partial.c_str());  // ours, made just now: no half-written frame stays
    return std::unexpected(FrameError{EasyAutomationRecordingError::frameFinalizeFailed, error});
  }
  // close() can report a write error that was held back until now, so the frame gets its final
  // name only after it succeeds. The descriptor is not closed again on failure, as its number may
  // already be in use elsewhere.
  if (::close(fd) != 0) {
    error = std::strerror(errno);
    ::unlink(partial.c_str());
    return std::unexpected(FrameError{EasyAutomationRecordingError::frameFinalizeFailed, error});
  }
  // link() neither follows nor replaces what is at the final name.
  if (::link(partial.c_str(), path.c_str()) != 0) {
    // Saved because unlink() may overwrite it. EEXIST means that the final name is taken, which is
    // reported as an unavailable destination; other errors count as a failed finish.
    const int linkError = errno;
    ::unlink(partial.c_str());
    const auto code = linkError == EEXIST ? EasyAutomationRecordingError::frameDestinationUnavailable
                                          : EasyAutomationRecordingError::frameFinalizeFailed;
    return std::unexpected(FrameError{code, std::string(std::strerror(linkError)) + ": " + path.string()});
  }
  ::unlink(partial.c_str());
  // Raised only once the file is in place, so a failed frame uses up no number. If just events 1
  // and 4 get frames, their sequences are 1 and 2 while the files are named after 1 and 4.
  ++frameCount;
  return EasyAutomationRecordedFrame{.sequence = frameCount,
                                     .eventSequence = eventSequence,
                                     .relativePath = "frames/" + std::string(name),
                                     .width = image.width(),
                                     .height = image.height(),
                                     .timestamp = timestamp};
}

// A time before the start gives 0 instead of a negative offset.
std::int64_t EasyAutomationRecordingSession::millisecondsSinceStart(std::chrono::steady_clock::time_point now) const {
  // From the clock's own ticks: seconds as a double lose the last digits,
  // so that 50 ms would come out as 49.
  return std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(now - monotonicStartTime).count());
}

// The events are copied, so the session stays usable and later changes to it do not reach the
// manifest.
EasyAutomationRecordingManifest EasyAutomationRecordingSession::manifest(
    std::chrono::system_clock::time_point endedAt, std::chrono::steady_clock::time_point monotonicEnd) const {
  return EasyAutomationRecordingManifest{
      .schemaVersion = 1,
      .id = id,
      .startedAt = startedAt,
      .endedAt = secondsSince1970(endedAt),
      .durationMilliseconds = millisecondsSinceStart(monotonicEnd),
      .initialGeometry = initialGeometry,
      .events = events,
  };
}

std::expected<std::filesystem::path, std::string> EasyAutomationRecordingSession::save(
    const EasyAutomationRecordingManifest& manifest, const std::filesystem::path& directory) {
  return saveEncoded(manifest.encoded(), directory);
}

std::expected<std::filesystem::path, std::string> EasyAutomationRecordingSession::saveEncoded(
    const std::string& bytes, const std::filesystem::path& directory) {
  const std::filesystem::path path = directory / EasyAutomationStorage::manifestFileName;
  struct stat st {};
  // lstat() looks at the name itself, so even a link that leads nowhere counts as existing and is
  // not replaced.
  if (::lstat(path.c_str(), &st) == 0) return std::unexpected("already exists: " + path.string());
  // Writes to a temporary file that commit() renames into place. Each return before the commit
  // leaves the manifest's name unused.
  QSaveFile file(QString::fromStdString(path.string()));
  if (!file.open(QIODevice::WriteOnly)) return std::unexpected(file.errorString().toStdString());
  // Narrowed to the owner before the first byte of content is written.
  file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  if (file.write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size())) {
    file.cancelWriting();
    return std::unexpected(file.errorString().toStdString());
  }
  if (!file.commit()) return std::unexpected(file.errorString().toStdString());
  // By now the manifest is in place, so a folder that cannot be opened or synced does not turn the
  // save into a failure.
  if (const int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return path;
}

}  // namespace velmora
