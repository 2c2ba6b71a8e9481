/*
 * Creates directories and opens files for writing that are meant for the current user alone. Both
 * open functions pass their new descriptor through checkOpened(), which accepts only a regular
 * file owned by the effective user. Failures fill `error` and return false or -1; a descriptor
 * returned on success belongs to the caller.
 */
#include "Platform/FileSafety.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora {

// Tries each prefix in turn: "/a/b" gives "/", "/a", "/a/b". EEXIST is accepted for any kind of
// entry, so the final stat confirms that the result is a directory.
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
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = "not a directory: " + dir.string();
    return false;
  }
  return true;
}

// Checks the open descriptor rather than the path, so the answer concerns the very file that was
// opened. Closes it on failure.
static int checkOpened(int fd, const std::filesystem::path& path, std::string& error) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    error = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    error = "not a regular file: " + path.string();
  } else if (st.st_uid != ::geteuid()) {
    error = "owned by another user: " + path.string();
  } else {
    return fd;
  }
  ::close(fd);
  return -1;
}

int openPrivateFile(const std::filesystem::path& path, bool truncate, std::string& error) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a reader; it is cleared once the file
  // proves regular.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) {
    error = std::string(std::strerror(errno)) + ": " + path.string();
    return -1;
  }
  if (checkOpened(fd, path, error) < 0) return -1;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Truncating here rather than with O_TRUNC leaves a file that fails the checks unemptied.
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

}  // namespace velmora
