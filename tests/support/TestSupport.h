#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

// An object that lives until the process ends, as the application's main
// queue and notification centre do: work still running on another thread
// when a test ends may post to it.
template <class T, class... Args>
T& keptForTheProcess(Args&&... args) {
  static std::deque<T> kept;
  return kept.emplace_back(std::forward<Args>(args)...);
}

// A temporary folder removed with its contents on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "velmora-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

struct CommandResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs a program to completion (an independent peer such as python3 or curl).
CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input = {},
                         std::chrono::seconds timeout = std::chrono::seconds(60),
                         const std::map<std::string, std::string>& extraEnv = {});

// Sets (or, given no value, unsets) an environment variable for its lifetime.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::string name, std::optional<std::string> value);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// The python3 that has Debian's python3-cryptography and dbusmock.
std::string python();
std::string sourcePath(const std::string& relative);
std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& content);
// A script (with its #! line) that only its owner may run.
void writeExecutable(const std::filesystem::path& path, const std::string& script);
bool programAvailable(const std::string& name);
// Whether CI runs the tests (.ci/run sets CI): what install-deps provides
// must then be there.
bool onCI();


// Polls `done` until it holds or the time runs out, processing Qt events meanwhile.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Drops `owned` once no other thread holds it (a capture queue may still be
// handling a buffer), running `pump` meanwhile: a last owner on another
// thread would tear it down while the process exits.
template <class T>
void releaseAsSoleOwner(std::shared_ptr<T>& owned, const std::function<void()>& pump) {
  waitUntil(
      [&] {
        pump();
        return owned.use_count() == 1;
      },
      std::chrono::seconds(60));
  owned.reset();
  pump();
}

std::string hexOf(const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> unhex(const std::string& hex);

}  // namespace velmora::test

// Skips a test whose service or program install-deps provides; on CI its
// absence fails the test instead, so that it cannot leave CI unseen. A
// reason CI cannot help (no root, no kernel Bluetooth) stays a GTEST_SKIP.
#define VELMORA_SKIP_UNLESS_CI()                                                                                    \
  return ::testing::internal::AssertHelper(                                                                         \
             ::velmora::test::onCI() ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip, \
             __FILE__, __LINE__, ::velmora::test::onCI() ? "missing on CI, where install-deps provides it" : "") =  \
             ::testing::Message()
