/*
 * Keeps a recording's events on disk while it runs, and turns what an interruption leaves behind
 * into a finished manifest. create() makes and locks the journal and writes its header line;
 * append() adds a line per event through writeLine(), which stops for good at the first failure;
 * discard() removes the file. recover() goes the other way: it takes the same lock, reads the
 * lines back in order, adds a closing event and stores the result through
 * EasyAutomationRecordingSession::saveEncoded. The journal is unlinked last, so a repair that
 * fails part way leaves it in place.
 */
#include "Automation/EasyAutomationRecordingJournal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string_view>
#include <vector>

#include "Automation/EasyAutomationRecordingSession.h"
#include "Automation/EasyAutomationReplayManifest.h"
#include "Automation/EasyAutomationStorage.h"
#include "Platform/Core/FileSafety.h"
#include "Platform/Storage/JsonNesting.h"
#include "Platform/Storage/JsonWriter.h"

namespace velmora {

namespace {

using OrderedJson = nlohmann::ordered_json;

// A line that is cut short reaches the disk at the latest this long after
// the event.
constexpr auto syncInterval = std::chrono::seconds(2);
// An event line nests four deep; anything much deeper is not ours.
constexpr int deepestLine = 16;

// Reads errno, so it has to run right after the failing call, before a close() or unlink() can
// overwrite the value.
std::string errnoText(const std::string& what) { return std::string(std::strerror(errno)) + ": " + what; }

// The nesting is checked on the raw text, before the parser builds a tree from it. The last
// argument of parse() turns exceptions off, so malformed text comes back as a discarded value.
// Valid JSON that is not an object, such as [1], is refused too.
std::optional<OrderedJson> parseLine(std::string_view line) {
  if (!jsonNestsWithin(line, deepestLine)) return std::nullopt;
  OrderedJson value = OrderedJson::parse(line.begin(), line.end(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// False for a missing key as well as for a wrong type, so a later get() on the key cannot throw. A
// value written as 1.0 is a float and does not pass.
bool isInteger(const OrderedJson& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_number_integer();
}
// Takes integers and floats alike, because a time that falls on a whole second may be stored
// without a fraction.
bool isNumber(const OrderedJson& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_number();
}

// Syncing a file does not by itself secure its name in the folder, so the folder is synced as
// well. This is best effort: a failure is not reported to the caller.
void syncFolder(const std::filesystem::path& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

// Takes over the descriptor, which the destructor or discard() closes. The sync interval counts
// from here.
EasyAutomationRecordingJournal::EasyAutomationRecordingJournal(int fd, std::filesystem::path path)
    : fd_(fd), path_(std::move(path)), lastSync_(std::chrono::steady_clock::now()) {}

// Closing the descriptor gives up the lock but leaves the file, which is what recover() then
// finds. After discard() the descriptor is -1 and is not closed twice.
EasyAutomationRecordingJournal::~EasyAutomationRecordingJournal() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::unique_ptr<EasyAutomationRecordingJournal>, std::string> EasyAutomationRecordingJournal::create(
    const std::filesystem::path& directory, const std::string& id, double startedAt,
    const EasyAutomationGeometrySnapshot& initialGeometry) {
  const auto path = directory / EasyAutomationStorage::journalFileName;
  std::string error;
  const int fd = createPrivateFileExclusive(path, error);
  if (fd < 0) return std::unexpected(error);
  // Fails at once instead of waiting when another open of the file holds the lock, for instance a
  // recover() that got to the new file first.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error = errnoText(path.string());
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(error);
  }
  // The constructor is private, so make_unique cannot be used. From here the object owns the
  // descriptor, and the early return below closes it.
  std::unique_ptr<EasyAutomationRecordingJournal> journal(new EasyAutomationRecordingJournal(fd, path));
  OrderedJson header;
  header["journal"] = 1;
  header["id"] = id;
  header["startedAt"] = startedAt;
  header["initialGeometry"] = initialGeometry.toJSON();
  if (!journal->writeLine(JsonWriter::write(header))) return std::unexpected(journal->failure_);
  // The folder entry itself survives a power loss.
  ::fdatasync(fd);
  syncFolder(directory);
  return journal;
}

bool EasyAutomationRecordingJournal::append(const OrderedJson& event) { return writeLine(JsonWriter::write(event)); }

// A failure is final because it may have left half a line in the file: a later event would be
// glued to that half, and recover() stops at the first line it cannot read.
bool EasyAutomationRecordingJournal::writeLine(const std::string& text) {
  if (fd_ < 0 || !failure_.empty()) return false;
  const std::string line = text + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failure_ = n < 0 ? errnoText(path_.string()) : "nothing written: " + path_.string();
      return false;
    }
    // write() may take only part of the line. If it takes 60 of 100 bytes, the next pass offers
    // the remaining 40.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  const auto now = std::chrono::steady_clock::now();
  // The sync rides on a write, there is no timer. With the last sync at 0 s and lines at 0.5, 1.5
  // and 2.1 s, the third line triggers one sync that covers all three.
  if (now - lastSync_ >= syncInterval) {
    lastSync_ = now;
    if (::fdatasync(fd_) != 0) {
      failure_ = errnoText(path_.string());
      return false;
    }
  }
  return true;
}

// The name is removed while the lock is still held, so no recover() can open the journal by name
// and lock it in between. Later calls do nothing, and append() returns false from then on.
void EasyAutomationRecordingJournal::discard() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

namespace {

// The frames an interrupted recording left that no event names: the one
// being written at the kill, or one written just before its event.
void sweepUnreferencedFrames(const std::filesystem::path& directory, const OrderedJson& events) {
  // Holds paths as the events spell them, such as "frames/event-00003.jpg", which is why "frames/"
  // is put before each file name below. The contains() checks matter: operator[] on a const object
  // must not be given a missing key.
  std::set<std::string> referenced;
  for (const auto& event : events)
    if (event.contains("frame") && event["frame"].is_object() && event["frame"].contains("relativePath") &&
        event["frame"]["relativePath"].is_string())
      referenced.insert(event["frame"]["relativePath"].get<std::string>());
  const auto frames = directory / "frames";
  std::error_code ec;
  // symlink_status does not follow links, so nothing is swept when "frames" is a link to some
  // other folder.
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(frames, ec))) return;
  // Collected first and removed after the loop, so that the folder does not change while it is
  // being iterated.
  std::vector<std::filesystem::path> orphans;
  for (std::filesystem::directory_iterator it(frames, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool ours = name.starts_with("event-") &&
                      (name.ends_with(".jpg") || name.ends_with(EasyAutomationRecordingSession::partialFrameSuffix));
    std::error_code typeError;
    if (ours && it->symlink_status(typeError).type() == std::filesystem::file_type::regular &&
        !referenced.contains("frames/" + name))
      orphans.push_back(it->path());
  }
  for (const auto& orphan : orphans) ::unlink(orphan.c_str());
}

}  // namespace

// A lock held elsewhere gives busy, a journal that does not exist gives missing, and every other
// refusal gives unreadable. All of them return before the journal is unlinked.
std::expected<EasyAutomationRecordingJournal::Recovered, EasyAutomationRecordingJournal::RecoveryError>
EasyAutomationRecordingJournal::recover(const std::filesystem::path& directory) {
  using Failure = RecoveryFailure;
  const auto path = directory / EasyAutomationStorage::journalFileName;
  // The lock is taken on the file the recorder made, never through a link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // Only an absent file counts as missing. A symbolic link makes open() fail with a different
    // error and so counts as unreadable.
    const bool missing = errno == ENOENT;
    return std::unexpected(RecoveryError{missing ? Failure::missing : Failure::unreadable, errnoText(path.string())});
  }
  // Keeps the lock until the function returns, whichever way it does, so a second repair of the
  // same folder gets busy meanwhile.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(RecoveryError{Failure::busy, "still being recorded"});
    return std::unexpected(RecoveryError{Failure::unreadable, errnoText(path.string())});
  }
  std::string error;
  // Its lines are shorter than the manifest's, which the recorder keeps under the limit.
  auto bytes = readPrivateFile(directory, EasyAutomationStorage::journalFileName,
                               EasyAutomationStorage::maximumManifestBytes, error);
  if (!bytes) return std::unexpected(RecoveryError{Failure::unreadable, "journal unreadable: " + error});

  // A view into the bytes read above. nextLine() cuts consumed lines off its front, so after the
  // loop it holds just what was not read.
  std::string_view text = *bytes;
  auto nextLine = [&text]() -> std::optional<std::string_view> {
    const auto end = text.find('\n');
    // A last line without its newline was cut short.
    if (end == std::string_view::npos) return std::nullopt;
    const auto line = text.substr(0, end);
    text.remove_prefix(end + 1);
    return line;
  };
  auto firstLine = nextLine();
  auto header = firstLine ? parseLine(*firstLine) : std::nullopt;
  if (!header || !header->contains("id") || !(*header)["id"].is_string() || !isNumber(*header, "startedAt") ||
      !header->contains("initialGeometry") || !(*header)["initialGeometry"].is_object())
    return std::unexpected(RecoveryError{Failure::unreadable, "journal has no readable first line"});

  OrderedJson events = OrderedJson::array();
  Recovered recovered;
  while (auto line = nextLine()) {
    auto event = parseLine(*line);
    // Sequences must run 1, 2, 3 without a gap: after events 1 and 2, a line numbered 4 ends the
    // reading. What is kept is therefore an unbroken start of the recording.
    const auto expected = static_cast<std::int64_t>(events.size()) + 1;
    if (!event || !isInteger(*event, "sequence") || (*event)["sequence"].get<std::int64_t>() != expected ||
        !isInteger(*event, "elapsedMilliseconds") || !isNumber(*event, "timestamp")) {
      ++recovered.droppedLines;
      break;
    }
    events.push_back(std::move(*event));
  }
  for (std::size_t at = 0; (at = text.find('\n', at)) != std::string_view::npos; ++at) ++recovered.droppedLines;
  if (!text.empty() && text.back() != '\n') ++recovered.droppedLines;

  const double startedAt = (*header)["startedAt"].get<double>();
  // Points into the array, so everything needed from it is copied out before the push_back below,
  // which may move the elements. Without events the recording ends when it started and lasts 0 ms.
  const OrderedJson* last = events.empty() ? nullptr : &events.back();
  const double endedAt = last ? (*last)["timestamp"].get<double>() : startedAt;
  const std::int64_t duration = last ? (*last)["elapsedMilliseconds"].get<std::int64_t>() : 0;
  OrderedJson geometry = last && last->contains("geometry") ? (*last)["geometry"] : (*header)["initialGeometry"];
  // Closed as a stopped recording, so that it reads as every finished one.
  OrderedJson stopped;
  stopped["sequence"] = static_cast<std::int64_t>(events.size()) + 1;
  stopped["timestamp"] = endedAt;
  stopped["elapsedMilliseconds"] = duration;
  stopped["kind"] = "recording";
  stopped["phase"] = "stopped";
  stopped["reason"] = "recovered after the recording was interrupted";
  stopped["geometry"] = std::move(geometry);
  events.push_back(std::move(stopped));
  // Taken before the array is moved into the manifest, which leaves it empty.
  recovered.events = static_cast<std::int64_t>(events.size());

  OrderedJson manifest;
  manifest["schemaVersion"] = 1;
  manifest["id"] = (*header)["id"];
  manifest["startedAt"] = startedAt;
  manifest["endedAt"] = endedAt;
  manifest["durationMilliseconds"] = duration;
  manifest["initialGeometry"] = (*header)["initialGeometry"];
  manifest["events"] = std::move(events);
  const std::string encoded =
      JsonWriter::write(manifest, {.prettyPrinted = true, .sortedKeys = true, .escapeSlashes = true});
  // Indentation and added fields make the manifest longer than the journal, so a journal within
  // the read limit can still end up above it.
  if (encoded.size() > EasyAutomationStorage::maximumManifestBytes)
    return std::unexpected(RecoveryError{Failure::unreadable, "too large to repair"});
  // Run through the replay decoder before anything is stored, so that a journal it cannot digest
  // is refused while the journal is still there. The decoded value itself is not used.
  if (auto decoded = EasyAutomationReplayManifest::decode(encoded); !decoded)
    return std::unexpected(RecoveryError{Failure::unreadable, "journal not parseable: " + decoded.error()});

  auto saved = EasyAutomationRecordingSession::saveEncoded(encoded, directory);
  if (!saved) return std::unexpected(RecoveryError{Failure::unreadable, "repair not saved: " + saved.error()});
  // Frames are removed only once the manifest is stored, and the list checked is the one that was
  // stored.
  sweepUnreferencedFrames(directory, manifest["events"]);
  ::unlink(path.c_str());
  syncFolder(directory);
  recovered.manifest = *saved;
  return recovered;
}

}  // namespace velmora
