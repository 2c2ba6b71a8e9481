/*
 * Creates folders and opens or reads files on behalf of the effective user, reporting each refusal
 * through `error`. The three functions that yield a file open it first, with links refused at the
 * last component, and then pass the descriptor to one shared check of type, owner and link count.
 * Judging the open descriptor rather than the path means that a name swapped in between cannot
 * change what was checked.
 */
#include "Platform/Core/FileSafety.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora {

// Walks the path one prefix at a time: "/a/b" tries "/", "/a" and "/a/b", and those already there
// are passed over.
bool createPrivateDirectories(const std::filesystem::path& dir, std::string& error) {
  std::filesystem::path current;
  for (const auto& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) {
      error = std::string(std::strerror(errno)) + ": " + current.string();
      return false;
    }
  }
  // EEXIST also comes back for a plain file, so the finished path must still prove to be a folder.
  // An empty `dir` fails here too.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = "not a directory: " + dir.string();
    return false;
  }
  return true;
}

bool isOwnPrivateFolder(const std::filesystem::path& dir) {
  struct stat st {};
  // lstat looks at a link itself, so a link to a good folder is refused. Mode 0750 leaves 050
  // under the mask and fails; 0700 leaves 0.
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Takes over `fd`: it comes back open when it passes, and is closed on refusal, so callers just
// return.
static int checkOpened(int fd, const std::filesystem::path& path, std::string& error) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    error = "not a regular file: " + path.string();
  } else if (st.st_uid != ::geteuid()) {
    error = "owned by another user: " + path.string();
  } else if (st.st_nlink != 1) {
    // A hard link planted at our name would make us write another file.
    error = "has other links: " + path.string();
  } else {
    return fd;
  }
  ::close(fd);
  return -1;
}

int openPrivateFile(const std::filesystem::path& path, bool truncate, std::string& error) {
  // O_TRUNC is left out because the file must not be emptied before it is checked. O_NONBLOCK
  // keeps the open from waiting on a FIFO without a reader, and is cleared after the check.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) {
    error = std::string(std::strerror(errno)) + ": " + path.string();
    return -1;
  }
  if (checkOpened(fd, path, error) < 0) return -1;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (truncate) {
    if (::ftruncate(fd, 0) != 0) {
      error = std::strerror(errno);
      ::close(fd);
      return -1;
    }
    ::lseek(fd, 0, SEEK_SET);
  }
  return fd;
}

int createPrivateFileExclusive(const std::filesystem::path& path, std::string& error) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = std::string(std::strerror(errno)) + ": " + path.string();
    return -1;
  }
  return checkOpened(fd, path, error);
}

std::optional<std::string> readPrivateFile(const std::filesystem::path& dir, const std::string& name,
                                           std::size_t maximumBytes, std::string& error) {
  const std::filesystem::path path = dir / name;
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) {
    error = std::string(std::strerror(errno)) + ": " + dir.string();
    return std::nullopt;
  }
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  // Saved at once, since close may overwrite errno.
  const int openError = errno;
  ::close(dirFd);
  if (fd < 0) {
    error = std::string(std::strerror(openError)) + ": " + path.string();
    return std::nullopt;
  }
  if (checkOpened(fd, path, error) < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > maximumBytes) {
    error = "larger than " + std::to_string(maximumBytes) + " bytes: " + path.string();
    ::close(fd);
    return std::nullopt;
  }
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t filled = 0;
  // One byte more than the limit tells a file that grew while being read.
  std::string extra(1, '\0');
  while (true) {
    // For a 10-byte file the reads fill the 10 bytes, then ask for one more: end of file finishes,
    // a byte means it grew.
    char* into = filled < bytes.size() ? bytes.data() + filled : extra.data();
    const std::size_t room = filled < bytes.size() ? bytes.size() - filled : 1;
    const ssize_t n = ::read(fd, into, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::string(std::strerror(errno)) + ": " + path.string();
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    if (filled >= bytes.size()) {
      error = "changed while being read: " + path.string();
      ::close(fd);
      return std::nullopt;
    }
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // A file that shrank meanwhile gives only the bytes that arrived.
  bytes.resize(filled);
  return bytes;
}

}  // namespace velmora
