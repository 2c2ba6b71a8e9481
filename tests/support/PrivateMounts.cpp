/*
 * Gives a test a disk it can fill or make read-only, by running that same test again in a child
 * with its own mount namespace. An environment variable tells the child it is inside, which also
 * stops it from starting a further child. The mount helpers report failure through errno's text.
 */
#include "support/PrivateMounts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/TestSupport.h"

namespace velmora::test {

namespace {
const char* const kInsideVariable = "VELMORA_TEST_PRIVATE_MOUNTS";
}

PrivateMounts rerunWithPrivateMounts() {
  if (const char* inside = std::getenv(kInsideVariable); inside && std::string(inside) == "1")
    return PrivateMounts::inside;
  if (::geteuid() != 0 || !programAvailable("unshare")) return PrivateMounts::unavailable;
  // Needs a running test: outside one, gtest has no current test info to build the filter from.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // Private propagation keeps the child's mounts from spreading back to the parent's namespace.
  CommandResult run = runCommand({"unshare", "-m", "--propagation", "private", self, "--gtest_filter=" + filter}, {},
                                 std::chrono::seconds(300), {{kInsideVariable, "1"}});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  // A filter that matched nothing also exits 0.
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out << run.err;
  return PrivateMounts::ranInside;
}

bool mountTmpfs(const std::filesystem::path& dir, std::size_t bytes, std::string& error) {
  std::filesystem::create_directories(dir);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0) return true;
  error = std::strerror(errno);
  return false;
}

bool remountTmpfs(const std::filesystem::path& dir, bool readOnly, std::string& error) {
  // A remount sets the flags anew, so leaving out MS_RDONLY makes the disk writable again.
  if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_REMOUNT | (readOnly ? MS_RDONLY : 0), nullptr) == 0) return true;
  error = std::strerror(errno);
  return false;
}

std::size_t fillDisk(const std::filesystem::path& dir) {
  int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  std::vector<char> block(4096, 'x');
  std::size_t total = 0;
  for (;;) {
    ssize_t n = ::write(fd, block.data(), block.size());
    // Short writes are counted too; only an error or zero ends the loop. The filler file stays, so
    // the disk remains full.
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return total;
}

}  // namespace velmora::test
