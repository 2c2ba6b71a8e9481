/*
 * Writes a mirror stream to one dump file, under a byte limit, for debugging. The configuration
 * comes from environment variables and is absent when the dump is off. Parameter sets and access
 * units all pass through write(), which cuts the data to the remaining limit, makes the file on
 * first use, then reopens it and checks its identity before appending. The writer's flags and byte
 * count carry over between calls without a lock, so calls must not overlap.
 */
#include "AirPlay/AirPlayH264DumpWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "Platform/Core/FileSafety.h"
#include "Shared/MirrorMediaProtocol.h"
#include "Utilities/VelmoraLogger.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace velmora {

namespace {

const Logger& airPlayH264DumpLog() {
  static const Logger& logger = VelmoraLogger::airPlay();
  return logger;
}

// 8 MiB when no usable limit is given; a larger request is capped at 64 MiB.
constexpr std::int64_t kDefaultLimit = 8388608;
constexpr std::int64_t kMaximumLimit = 67108864;

std::string lowercased(std::string s) {
  // The cast to unsigned char matters because std::tolower is undefined for negative values other
  // than EOF.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::map<std::string, std::string> AirPlayH264DumpWriter::Configuration::processEnvironment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    // Splits at the first '=' so that a value may hold more of them: "A=b=c" gives "A" the value
    // "b=c". Entries without '=' are dropped.
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return env;
}

// Accepts a decimal number with an optional sign. "+5000" gives 5000 and "100000000" is capped to
// 67108864, while "", "0", "-5" and "12k" all give the default.
std::int64_t AirPlayH264DumpWriter::Configuration::byteLimitFrom(const std::optional<std::string>& text) {
  if (!text || text->empty()) return kDefaultLimit;
  std::string_view digits = *text;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return kDefaultLimit;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A number too large for 64 bits ends here with an out-of-range error and gives the default, not
  // the cap.
  if (ec != std::errc() || end != digits.data() + digits.size()) return kDefaultLimit;
  if (negative || value <= 0) return kDefaultLimit;
  return std::min(value, kMaximumLimit);
}

std::optional<AirPlayH264DumpWriter::Configuration> AirPlayH264DumpWriter::Configuration::make(
    const std::map<std::string, std::string>& environment, std::chrono::system_clock::time_point now) {
  auto get = [&](const char* key) -> std::optional<std::string> {
    auto it = environment.find(key);
    if (it == environment.end()) return std::nullopt;
    return it->second;
  };
  std::string flag = lowercased(get("VELMORA_AIRPLAY_H264_DUMP").value_or(""));
  auto path = get("VELMORA_AIRPLAY_H264_DUMP_PATH");
  bool hasPath = path && !path->empty();
  // A non-empty path turns the dump on by itself, even when the flag is "0".
  if (flag != "1" && flag != "true" && !hasPath) {
    airPlayH264DumpLog().info("[AirPlayH264Dump] configuration branch=DISABLED");
    return std::nullopt;
  }
  Configuration c;
  c.isEnabled = true;
  c.byteLimit = byteLimitFrom(get("VELMORA_AIRPLAY_H264_DUMP_LIMIT_BYTES"));
  if (hasPath) {
    // Resolved once here, so a later change of working directory doesn't move the dump.
    c.fileURL = std::filesystem::absolute(*path);
  } else {
    // The name carries the time rounded to whole seconds: 1700000000.6 becomes 1700000001.
    double seconds = std::chrono::duration<double>(now.time_since_epoch()).count();
    c.fileURL =
        std::filesystem::temp_directory_path() / ("Velmora-AirPlay-" + formatLogMessage("%.0f", seconds) + ".h264");
  }
  airPlayH264DumpLog().info("[AirPlayH264Dump] configuration branch=ENABLED path=%{public}s byteLimit=%ld",
                            c.fileURL.string(), c.byteLimit);
  return c;
}

AirPlayH264DumpWriter::AirPlayH264DumpWriter(Configuration configuration) : configuration_(std::move(configuration)) {}

void AirPlayH264DumpWriter::writeParameterSets(const std::optional<Bytes>& sps, const std::optional<Bytes>& pps) {
  airPlayH264DumpLog().info("[AirPlayH264Dump] parameter sets requested spsBytes=%ld ppsBytes=%ld",
                            sps ? sps->size() : 0, pps ? pps->size() : 0);
  const auto& code = MirrorH264Constants::annexBStartCode;
  if (sps) {
    // Start code and parameter set go out as one run, so a single limit check covers both.
    Bytes run(code.begin(), code.end());
    run.insert(run.end(), sps->begin(), sps->end());
    write(run, "sps");
  }
  if (pps) {
    Bytes run(code.begin(), code.end());
    run.insert(run.end(), pps->begin(), pps->end());
    write(run, "pps");
  }
}

void AirPlayH264DumpWriter::writeAccessUnit(ByteSpan bytes, std::uint64_t sequenceNumber, bool isKeyframe) {
  airPlayH264DumpLog().info("[AirPlayH264Dump] access unit requested sequence=%llu keyframe=%{bool}d bytes=%ld",
                            sequenceNumber, isKeyframe, bytes.size());
  // The bytes are appended as they are. No start code is added, so the caller must pass Annex B
  // data for the file to stay one readable stream.
  write(bytes, "access-unit-" + std::to_string(sequenceNumber));
}

// The file is made anew at its path: whatever was there, a link included, is
// removed rather than followed, and the new file is created exclusively,
// private to the user.
bool AirPlayH264DumpWriter::createFileIfNeeded(std::string& error) {
  // Without this early return, the second write would remove the file and lose what the first one
  // wrote.
  if (didCreateFile_) return true;
  const auto& path = configuration_.fileURL;
  // Returns before the flag is set, so the next write tries the directories again.
  if (path.has_parent_path() && !createPrivateDirectories(path.parent_path(), error)) return false;
  struct stat st {};
  // lstat looks at a link itself rather than its target, so the link is what gets unlinked. A
  // directory at the path is left in place.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(path.c_str());
  std::string createError;
  int fd = createPrivateFileExclusive(path, createError);
  if (fd >= 0) {
    struct stat made {};
    // Device and inode identify the new file whatever later happens to its name; write() compares
    // them on each open.
    if (::fstat(fd, &made) == 0) createdFile_ = std::make_pair(made.st_dev, made.st_ino);
    ::close(fd);
  }
  didCreateFile_ = true;
  airPlayH264DumpLog().info("[AirPlayH264Dump] file created path=%{public}s", path.string());
  return true;
}

// Appends at most the bytes left under the limit. A failure is logged and not reported to the
// caller, and it doesn't set the limit flag, so later writes still try.
void AirPlayH264DumpWriter::write(ByteSpan bytes, const std::string& label) {
  const std::string path = configuration_.fileURL.string();
  if (didReachLimit_) {
    airPlayH264DumpLog().info("[AirPlayH264Dump] write skipped label=%{public}s reason=limit-reached path=%{public}s",
                              label, path);
    return;
  }
  if (bytes.empty()) {
    airPlayH264DumpLog().info("[AirPlayH264Dump] write skipped label=%{public}s reason=empty", label);
    return;
  }
  std::int64_t remaining = configuration_.byteLimit - writtenBytes_;
  // Covers a configuration built by hand with a zero or negative limit, which byteLimitFrom never
  // returns.
  if (remaining < 1) {
    didReachLimit_ = true;
    airPlayH264DumpLog().info("[AirPlayH264Dump] write skipped label=%{public}s reason=limit-reached path=%{public}s",
                              label, path);
    return;
  }
  // The write that crosses the limit is cut, not dropped: with a limit of 1000 and 900 written, a
  // 300-byte unit adds its first 100 bytes.
  std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(remaining), bytes.size());
  std::string error;
  bool ok = createFileIfNeeded(error);
  if (ok) {
    // There is no O_CREAT, so a file that has vanished is an error and isn't made again.
    // O_NOFOLLOW refuses a link at the path, and O_NONBLOCK keeps the open from waiting on a FIFO
    // with no reader.
    int fd = ::open(configuration_.fileURL.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    // The checks below use the open descriptor, not the path, so the file they judge is the one
    // written to.
    struct stat st {};
    if (fd < 0) {
      ok = false;
      error = std::strerror(errno);
    } else if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !createdFile_ ||
               std::make_pair(st.st_dev, st.st_ino) != *createdFile_) {
      ok = false;
      error = "not the file this dump created";
    } else {
      std::size_t done = 0;
      // write() may take fewer bytes than asked, so the loop goes on from where it stopped, and an
      // interrupted call is repeated.
      while (done < count) {
        ssize_t n = ::write(fd, bytes.data() + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          ok = false;
          error = std::strerror(errno);
          break;
        }
        done += static_cast<std::size_t>(n);
      }
    }
    if (fd >= 0) ::close(fd);
  }
  if (!ok) {
    airPlayH264DumpLog().error(
        "[AirPlayH264Dump] write branch=FAILED label=%{public}s error=%{public}s path=%{public}s", label, error, path);
    return;
  }
  writtenBytes_ += static_cast<std::int64_t>(count);
  // Set as soon as the limit is met exactly, so the next call is skipped at the top.
  if (writtenBytes_ >= configuration_.byteLimit) didReachLimit_ = true;
  airPlayH264DumpLog().info(
      "[AirPlayH264Dump] write branch=OK label=%{public}s wroteBytes=%ld totalBytes=%ld limitReached=%{bool}d "
      "path=%{public}s",
      label, count, writtenBytes_, didReachLimit_, path);
}

}  // namespace velmora
