/*
 * Runs avahi-daemon in a network namespace, over a private D-Bus system bus, and reads what it
 * publishes through avahi-browse. The constructor brings up the bus, then the namespace, then the
 * daemon; a step that fails leaves its reason in failure_ and ready_ false, so callers check
 * ready() before anything else. The queries run programs through "ip netns exec" and turn their
 * text output into Resolved records, and the two wait methods repeat such a query until its answer
 * fits. The bus address is a variable of the whole process, which is why two instances can't live
 * side by side.
 */
#include "support/AvahiService.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace velmora::test {
namespace {

// The owner's pid must follow this prefix directly, as in "velmora-avahi-4321-0", because
// removeStaleNamespaces reads it back from the name.
const char* const namespacePrefix = "velmora-avahi-";

// The sbin directories are added since ip and avahi-daemon often live there, outside an ordinary
// user's PATH. A program found nowhere comes back as its bare name, so the failure shows when it
// is run.
std::string findProgram(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

// Named by the pid alone: test processes running at once stay apart, while successive instances in
// one process get the same path.
std::filesystem::path busDirectory() {
  return std::filesystem::temp_directory_path() / ("velmora-avahi-bus-" + std::to_string(getpid()));
}

// Namespaces left behind by test processes that have ended.
void removeStaleNamespaces(const std::string& ip) {
  CommandResult list = runCommand({ip, "netns", "list"}, {}, std::chrono::seconds(10));
  std::stringstream lines(list.out);
  for (std::string line; std::getline(lines, line);) {
    // A line may carry an id after the name, as in "velmora-avahi-4321-0 (id: 3)"; without a space
    // the whole line is the name.
    std::string name = line.substr(0, line.find(' '));
    if (!name.starts_with(namespacePrefix)) continue;
    std::string rest = name.substr(std::string(namespacePrefix).size());
    // For "4321-0" this gives 4321. Text that is no number gives 0, which the check below must
    // reject, because kill with pid 0 addresses the caller's own process group.
    pid_t owner = static_cast<pid_t>(std::atol(rest.substr(0, rest.find('-')).c_str()));
    // Signal 0 only tests whether the process exists. ESRCH alone proves that it has ended; EPERM
    // would mean it is alive under another user.
    if (owner > 0 && kill(owner, 0) != 0 && errno == ESRCH) {
      runCommand({ip, "netns", "delete", name}, {}, std::chrono::seconds(10));
    }
  }
}

// avahi-browse writes "\DDD" (decimal) for special bytes and "\c" for others.
std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A lone backslash at the very end has nothing to escape and is kept.
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    // "\032" becomes the byte 32, a space, and "\." becomes a plain dot. Bytes of a UTF-8
    // character come as one escape each, so they are joined again simply by appending.
    if (i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isdigit(static_cast<unsigned char>(text[i + 2])) &&
        std::isdigit(static_cast<unsigned char>(text[i + 3]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 3))));
      i += 3;
    } else {
      out += text[++i];
    }
  }
  return out;
}

// Reads a run of quoted entries: "a=1" "b" gives a with the value 1 and b with an empty value. A
// key that comes twice keeps its last value.
std::map<std::string, std::string> parseTxt(std::string_view field) {
  std::map<std::string, std::string> txt;
  std::size_t i = 0;
  while ((i = field.find('"', i)) != std::string_view::npos) {
    // An escaped character is stepped over as a pair, so a quote behind a backslash doesn't end
    // the entry. With no closing quote, the entry runs to the end of the field and the next find
    // stops the loop.
    std::size_t end = i + 1;
    while (end < field.size() && field[end] != '"') end += field[end] == '\\' ? 2 : 1;
    std::string entry = unescape(field.substr(i + 1, end - i - 1));
    std::size_t eq = entry.find('=');
    // Only the first "=" separates, so a value may contain more of them.
    txt[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    i = end + 1;
  }
  return txt;
}

}  // namespace

// A socket in the file system can be reached from inside the namespace as well; network namespaces
// separate abstract sockets, not those with a path.
std::string AvahiService::busAddress() { return "unix:path=" + (busDirectory() / "system_bus_socket").string(); }

void AvahiService::useBusWithoutDaemon() { setenv("DBUS_SYSTEM_BUS_ADDRESS", busAddress().c_str(), 1); }

AvahiService::AvahiService() {
  static std::atomic<int> counter{0};
  const std::string ip = findProgram("ip");
  if (geteuid() != 0) {
    failure_ = "network namespaces need root";
    return;
  }
  removeStaleNamespaces(ip);

  if (const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) previousAddress_ = previous;
  std::filesystem::path busDir = busDirectory();
  std::filesystem::create_directories(busDir);
  // An earlier instance in this process used the same path, so its socket file is cleared away
  // before the new bus listens there.
  std::filesystem::remove(busDir / "system_bus_socket");
  writeFile(dir_ / "bus.conf", "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                               "<busconfig>\n"
                               "  <type>system</type>\n"
                               "  <listen>" +
                                   busAddress() +
                                   "</listen>\n"
                                   "  <auth>EXTERNAL</auth>\n"
                                   "  <policy context=\"default\">\n"
                                   "    <allow user=\"*\"/>\n"
                                   "    <allow own=\"*\"/>\n"
                                   "    <allow send_destination=\"*\"/>\n"
                                   "    <allow receive_sender=\"*\"/>\n"
                                   "  </policy>\n"
                                   "</busconfig>\n");
  bus_ = std::make_unique<ServiceProcess>(
      std::vector<std::string>{findProgram("dbus-daemon"), "--config-file=" + (dir_ / "bus.conf").string(), "--nofork",
                               "--nopidfile", "--print-address=1"},
      ServiceProcess::Options{});
  // The printed address is the sign that the bus is listening; without that line there is nothing
  // for the daemon to connect to.
  if (!bus_->readLine()) {
    failure_ = "dbus-daemon did not start";
    return;
  }
  setenv("DBUS_SYSTEM_BUS_ADDRESS", busAddress().c_str(), 1);

  // The counter keeps the names of successive instances in one process apart.
  namespace_ = namespacePrefix + std::to_string(getpid()) + "-" + std::to_string(counter++);
  // The order matters: the namespace must exist before its loopback can be set. mDNS works by
  // multicast, so the loopback has to be up with multicast on before the daemon starts.
  for (const auto& step :
       std::vector<std::vector<std::string>>{{ip, "netns", "add", namespace_},
                                             {ip, "-n", namespace_, "link", "set", "lo", "up"},
                                             {ip, "-n", namespace_, "link", "set", "lo", "multicast", "on"}}) {
    CommandResult r = runCommand(step, {}, std::chrono::seconds(10));
    if (r.exitCode != 0) {
      failure_ = "ip failed: " + r.err;
      return;
    }
    // Set as soon as the first step has succeeded, so that the destructor deletes the namespace
    // even when a later step fails.
    namespaceCreated_ = true;
  }

  writeFile(dir_ / "avahi-daemon.conf", "[server]\n"
                                        "host-name=velmora-test\n"
                                        "use-ipv4=yes\n"
                                        "use-ipv6=no\n"
                                        "allow-interfaces=lo\n"
                                        "enable-dbus=yes\n"
                                        "ratelimit-interval-usec=1000000\n"
                                        "ratelimit-burst=1000\n"
                                        "[wide-area]\n"
                                        "enable-wide-area=no\n"
                                        "[publish]\n"
                                        "publish-hinfo=no\n"
                                        "publish-workstation=no\n");
  // The result is also in ready_ and failure_, where callers look for it.
  startDaemon();
}

bool AvahiService::startDaemon() {
  const std::string ip = findProgram("ip");
  // `ip netns exec` gives the daemon a mount namespace of its own: a private
  // /run keeps its pid file and socket apart from other daemons.
  ServiceProcess::Options options;
  options.captureStdout = false;
  // After the script, "sh" becomes $0, the configuration file $1 and the daemon's program $2. The
  // exec replaces the shell, so ending this process ends the daemon itself and not a shell in
  // front of it.
  daemon_ = std::make_unique<ServiceProcess>(
      std::vector<std::string>{ip, "netns", "exec", namespace_, "/bin/sh", "-c",
                               "mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon && "
                               "exec \"$2\" -f \"$1\" --no-chroot --no-rlimits --no-drop-root",
                               "sh", (dir_ / "avahi-daemon.conf").string(), findProgram("avahi-daemon")},
      options);

  const std::string dbusSend = findProgram("dbus-send");
  // A started process doesn't yet answer on the bus, and a daemon that answers may still be
  // registering its host name, so the state is polled until it is running.
  ready_ = waitUntil(
      [&] {
        CommandResult r = runCommand({dbusSend, "--system", "--print-reply", "--dest=org.freedesktop.Avahi", "/",
                                      "org.freedesktop.Avahi.Server.GetState"},
                                     {}, std::chrono::seconds(5));
        return r.exitCode == 0 && r.out.find("int32 2") != std::string::npos;  // running
      },
      std::chrono::seconds(15));
  if (!ready_) failure_ = "avahi-daemon did not reach the running state";
  return ready_;
}

// The old daemon has to be gone before the new one asks for the same bus name. The old failure
// text is cleared so that it doesn't outlast a successful start.
bool AvahiService::restartDaemon() {
  daemon_.reset();
  failure_.clear();
  return startDaemon();
}

// Takes things down in the reverse order of their start: the daemon first, since it uses both the
// namespace and the bus. The error code keeps a failed removal from throwing out of the
// destructor.
AvahiService::~AvahiService() {
  daemon_.reset();
  if (namespaceCreated_) runCommand({findProgram("ip"), "netns", "delete", namespace_}, {}, std::chrono::seconds(10));
  bus_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(busDirectory(), ignored);
  if (previousAddress_) setenv("DBUS_SYSTEM_BUS_ADDRESS", previousAddress_->c_str(), 1);
  else unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

CommandResult AvahiService::runInNamespace(const std::vector<std::string>& argv, std::chrono::seconds timeout) const {
  std::vector<std::string> command = {findProgram("ip"), "netns", "exec", namespace_};
  command.insert(command.end(), argv.begin(), argv.end());
  return runCommand(command, {}, timeout, {{"DBUS_SYSTEM_BUS_ADDRESS", busAddress()}});
}

std::unique_ptr<ServiceProcess> AvahiService::startInNamespace(const std::vector<std::string>& argv) const {
  std::vector<std::string> command = {findProgram("ip"), "netns", "exec", namespace_};
  command.insert(command.end(), argv.begin(), argv.end());
  ServiceProcess::Options options;
  options.environment = {{"DBUS_SYSTEM_BUS_ADDRESS", busAddress()}};
  return std::make_unique<ServiceProcess>(command, options);
}

// Another program runs this argv, so it must carry everything itself: env sets the bus address,
// and the bare program names are looked up in that program's PATH.
std::vector<std::string> AvahiService::resolveCommand(const std::string& type) const {
  return {"ip",
          "netns",
          "exec",
          namespace_,
          "env",
          "DBUS_SYSTEM_BUS_ADDRESS=" + busAddress(),
          "avahi-browse",
          "--resolve",
          "--parsable",
          "--terminate",
          "--no-db-lookup",
          type};
}

std::vector<AvahiService::Resolved> AvahiService::browse(const std::string& type) const {
  // With --terminate, avahi-browse exits after listing what it knows at present instead of
  // watching for changes.
  CommandResult r =
      runInNamespace({findProgram("avahi-browse"), "--resolve", "--parsable", "--terminate", "--no-db-lookup", type});
  std::vector<Resolved> found;
  std::stringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    // Lines with "=" are resolved services; other lines only tell that a service came or went and
    // have no address.
    if (!line.starts_with("=;")) continue;
    std::vector<std::string> fields;
    std::size_t start = 0;
    // Nine fields are split off: marker, interface, protocol, name, type, domain, host, address
    // and port. The rest of the line is the TXT data, left whole because it may contain semicolons
    // of its own.
    while (fields.size() < 9) {
      std::size_t semicolon = line.find(';', start);
      if (semicolon == std::string::npos) break;
      fields.push_back(line.substr(start, semicolon - start));
      start = semicolon + 1;
    }
    if (fields.size() < 9) continue;
    Resolved service{unescape(fields[3]),
                     fields[4],
                     fields[5],
                     fields[6],
                     fields[7],
                     static_cast<std::uint16_t>(std::atoi(fields[8].c_str())),
                     parseTxt(line.substr(start))};
    found.push_back(std::move(service));
  }
  return found;
}

// Each poll is a complete avahi-browse run with its own limit of 20 seconds. When several entries
// have the name, the last one listed is returned.
std::optional<AvahiService::Resolved> AvahiService::waitForService(const std::string& type, const std::string& name,
                                                                   std::chrono::seconds timeout) const {
  std::optional<Resolved> result;
  waitUntil(
      [&] {
        for (auto& service : browse(type)) {
          if (service.name == name) result = std::move(service);
        }
        return result.has_value();
      },
      timeout);
  return result;
}

bool AvahiService::waitForServiceGone(const std::string& type, const std::string& name,
                                      std::chrono::seconds timeout) const {
  return waitUntil(
      [&] {
        for (const auto& service : browse(type)) {
          if (service.name == name) return false;
        }
        return true;
      },
      timeout);
}

void AvahiService::stopDaemon() { daemon_.reset(); }

}  // namespace velmora::test
