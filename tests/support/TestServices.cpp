/*
 * Runs helper programs for tests and builds private D-Bus services on them. ServiceProcess spawns
 * a child in its own process group, feeds its input, reads its output by line and ends it.
 * SessionBus starts a bus daemon and points the environment at it; AccessibilityBus and
 * SecretService start their daemons on such a bus and wait until the expected name has an owner.
 * Teardown runs in reverse, so a daemon ends before a bus owned by the same object.
 */
#include "support/TestServices.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

namespace velmora::test {

ServiceProcess::ServiceProcess(std::vector<std::string> argv, Options options) : name_(argv.front()) {
  int outPipe[2] = {-1, -1};
  int inPipe[2] = {-1, -1};
  // Close-on-exec keeps the pipes' own descriptors out of the child; the copies made by dup2 as 0
  // and 1 lack the flag and survive.
  if (options.captureStdout && pipe2(outPipe, O_CLOEXEC) != 0) return;
  if (pipe2(inPipe, O_CLOEXEC) != 0) return;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  if (options.captureStdout) posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 means a new group with the child's own pid, so that stop() can signal the child and
  // its descendants through the negative pid.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals would be inherited across exec; clearing both lets SIGTERM work
  // whatever the test process has set.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Going through a map makes an override replace the inherited variable instead of adding a
  // second entry of the same name.
  for (const auto& [k, v] : options.environment) env[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  // Pointers are taken only once envStrings is complete, as its growth could move the strings they
  // point into.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  int rc = posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(inPipe[0]);
  // While the parent held this write end, readLine() would never see the end of the output.
  if (options.captureStdout) close(outPipe[1]);
  if (rc != 0) {
    pid_ = -1;
    close(inPipe[1]);
    if (options.captureStdout) close(outPipe[0]);
    return;
  }
  if (!options.standardInput.empty()) {
    ssize_t ignored = write(inPipe[1], options.standardInput.data(), options.standardInput.size());
    (void)ignored;
  }
  // The child now reads end of file after the given input, or at once if there was none.
  close(inPipe[1]);
  stdoutFd_ = options.captureStdout ? outPipe[0] : -1;
}

ServiceProcess::~ServiceProcess() { stop(); }

// Finding the child ended also reaps it and drops its status, so a later waitForExit() returns
// nullopt.
bool ServiceProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

// Serves buffered lines first, even after the output has closed, and strips the newline. Text
// without a final newline is not returned: after "a\nb" and end of file, the first call gives a,
// the next nullopt.
std::optional<std::string> ServiceProcess::readLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (stdoutFd_ < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{stdoutFd_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the deadline decides.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(stdoutFd_, buf, sizeof buf);
    if (n <= 0) {
      close(stdoutFd_);
      stdoutFd_ = -1;
      continue;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

void ServiceProcess::stop() {
  if (pid_ > 0) {
    kill(-pid_, SIGTERM);
    // Up to 200 waits of 10 ms give the group about two seconds to end before SIGKILL.
    for (int i = 0; i < 200; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      // Cleared once reaped, so that no later call signals a pid the system may have reused.
      pid_ = -1;
    }
  }
  if (stdoutFd_ >= 0) {
    close(stdoutFd_);
    stdoutFd_ = -1;
  }
}

std::optional<int> ServiceProcess::waitForExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pid_ > 0) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // An exit code of 3 gives 3, death by SIGKILL gives -9. Both a timeout and a child already
      // reaped give nullopt.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

SessionBus::SessionBus() {
  if (const char* prev = getenv("DBUS_SESSION_BUS_ADDRESS")) previous_ = prev;
  daemon_ = std::make_unique<ServiceProcess>(
      std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"},
      ServiceProcess::Options{});
  // The daemon prints its address on standard output; until that line arrives there is nothing to
  // connect to.
  if (auto line = daemon_->readLine()) address_ = *line;
  if (!address_.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

SessionBus::~SessionBus() {
  daemon_.reset();
  if (previous_) setenv("DBUS_SESSION_BUS_ADDRESS", previous_->c_str(), 1);
  else unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

bool SessionBus::hasOwner(const std::string& name) const {
  // Names the bus by address, so the answer does not depend on what the environment variable
  // currently holds.
  CommandResult r = runCommand({"dbus-send", "--bus=" + address_, "--print-reply", "--dest=org.freedesktop.DBus",
                                "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name},
                               {}, std::chrono::seconds(5));
  return r.exitCode == 0 && r.out.find("boolean true") != std::string::npos;
}

AccessibilityBus::AccessibilityBus() {
  const std::string launcher = "/usr/libexec/at-spi-bus-launcher";
  if (!std::filesystem::exists(launcher)) {
    failure_ = "at-spi2-core is not installed";
    return;
  }
  // Must come before the launcher, which inherits the bus address from the environment that
  // SessionBus sets.
  bus_ = std::make_unique<SessionBus>();
  if (bus_->address().empty()) {
    failure_ = "dbus-daemon did not start";
    return;
  }
  ServiceProcess::Options options;
  options.captureStdout = false;
  launcher_ = std::make_unique<ServiceProcess>(std::vector<std::string>{launcher, "--launch-immediately"}, options);
  if (!waitUntil([&] { return bus_->hasOwner("org.a11y.Bus"); }, std::chrono::seconds(30)))
    failure_ = "the accessibility bus did not start";
}

AccessibilityBus::~AccessibilityBus() {
  launcher_.reset();
  bus_.reset();
}

// Without a shared bus it makes its own; a shared one has to outlive this object.
SecretService::SecretService(const SessionBus* shared) : shared_(shared) {
  if (!shared_) bus_ = std::make_unique<SessionBus>();
  if (bus().address().empty()) {
    failure_ = "dbus-daemon did not start";
    return;
  }
  auto runtime = home_.path() / "runtime";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  ServiceProcess::Options options;
  options.environment = environment();
  // An empty unlock password creates no default keyring; any other does.
  options.standardInput = "velmora-test-keyring";
  options.captureStdout = false;
  daemon_ = std::make_unique<ServiceProcess>(
      std::vector<std::string>{"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, options);
  ready_ = waitUntil([&] { return bus().hasOwner("org.freedesktop.secrets"); }, std::chrono::seconds(10));
  if (!ready_) failure_ = "gnome-keyring-daemon did not take org.freedesktop.secrets";
}

void SecretService::pause() {
  // The stopped daemon keeps its connection and so its bus name: hasOwner() stays true while
  // requests go unanswered.
  if (daemon_ && daemon_->pid() > 0) ::kill(daemon_->pid(), SIGSTOP);
}

void SecretService::resume() {
  if (daemon_ && daemon_->pid() > 0) ::kill(daemon_->pid(), SIGCONT);
}

SecretService::~SecretService() {
  resume();  // a paused daemon would not hear that it is to end
  daemon_.reset();
  bus_.reset();
}

// Home and data folders lie in the temporary folder, which keeps the test keyring apart from the
// user's.
std::map<std::string, std::string> SecretService::environment() const {
  return {{"DBUS_SESSION_BUS_ADDRESS", bus().address()},
          {"HOME", home_.path().string()},
          {"XDG_RUNTIME_DIR", (home_.path() / "runtime").string()},
          {"XDG_DATA_HOME", (home_.path() / "data").string()}};
}

}  // namespace velmora::test
