/*
 * Gives tests their plumbing: scratch folders, scoped environment variables, whole-file reads and
 * writes, child programs run to completion, and polling against a deadline. Programs go through
 * ProcessLauncher, and a failed launch or a timeout comes back as a negative exit code, so callers
 * can simply compare with 0. Setup that cannot go on, such as a scratch folder that cannot be made
 * or malformed hex, aborts the process instead.
 */
#include "support/TestSupport.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QThread>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "Platform/Core/Bytes.h"
#include "Platform/Core/ProcessLauncher.h"
#include "support/TestPaths.h"

namespace velmora::test {

TempDir::TempDir(const std::string& prefix) {
  // mkdtemp overwrites the six X characters in place, so the pattern has to be a mutable string.
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  char* made = mkdtemp(pattern.data());
  if (!made) std::abort();
  path_ = made;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input, std::chrono::seconds timeout,
                         const std::map<std::string, std::string>& extraEnv) {
  ProcessLauncher::Options options;
  options.timeout = timeout;
  options.standardInput = input;
  if (!extraEnv.empty()) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      // Splitting at the first '=' keeps later ones in the value: "A=b=c" gives A the value "b=c".
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : extraEnv) env[k] = v;
    options.environment = env;
  }
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  auto result = ProcessLauncher::run(argv.front(), args, options);
  if (!result) return {-1, "", result.error().message};
  // -1 means the program could not be run, with the reason in err; -2 means it ran out of time,
  // and whatever output was collected is still returned.
  return {result->timedOut ? -2 : result->exitCode, result->standardOutput, result->standardError};
}

ScopedEnvironment::ScopedEnvironment(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is copied before setenv, which may invalidate the pointer getenv returned.
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value) setenv(name_.c_str(), value->c_str(), 1);
  else unsetenv(name_.c_str());
}

ScopedEnvironment::~ScopedEnvironment() {
  if (previous_) setenv(name_.c_str(), previous_->c_str(), 1);
  else unsetenv(name_.c_str());
}

std::string python() {
  const char* p = std::getenv("VELMORA_TEST_PYTHON");
  return p && *p ? p : "/usr/bin/python3";
}

std::string sourcePath(const std::string& relative) { return velmora::test::sourceDir() + "/" + relative; }

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

void writeExecutable(const std::filesystem::path& path, const std::string& script) {
  std::filesystem::create_directories(path.parent_path());
  writeFile(path, script);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

bool programAvailable(const std::string& name) {
  // The name travels as the shell's $0 and is expanded inside quotes, so blanks or shell
  // characters in it are not interpreted.
  return runCommand({"/bin/sh", "-c", "command -v \"$0\" >/dev/null", name}).exitCode == 0;
}

bool onCI() {
  const char* ci = std::getenv("CI");
  return ci && *ci && std::string_view(ci) != "0" && std::string_view(ci) != "false";
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the clock, so it is checked at least once even with a zero
  // timeout.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Only the thread that owns the Qt application pumps its events; a caller on another thread
    // just sleeps between checks.
    if (QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string hexOf(const std::vector<std::uint8_t>& bytes) { return toHex(bytes); }

std::vector<std::uint8_t> unhex(const std::string& hex) {
  std::string clean;
  for (char c : hex)
    if (!std::isspace(static_cast<unsigned char>(c))) clean.push_back(c);
  auto v = fromHex(clean);
  if (!v) std::abort();
  return *v;
}

}  // namespace velmora::test
