/*
 * Puts python3-dbusmock's BlueZ service on a private bus and lets a test act as bluetoothd and as
 * a further bus peer. The constructor starts the bus, points the process at it, then starts the
 * mock and waits for it to own org.bluez. Plain requests go out through gdbus, a separate process,
 * while calls that a service in the test's own thread must answer go through a second Qt
 * connection without blocking. That connection is shared under one name until the destructor drops
 * it.
 */
#include "support/BlueZMock.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>

#include <cstdlib>

namespace velmora::test {

BlueZMock::BlueZMock() {
  if (const char* prev = getenv("DBUS_SYSTEM_BUS_ADDRESS")) previous_ = prev;
  bus_ = std::make_unique<SessionBus>();
  if (bus_->address().empty()) {
    failure_ = "dbus-daemon did not start";
    return;
  }
  setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1);
  ready_ = start();
}

BlueZMock::~BlueZMock() {
  // Qt keeps connections by name, so without this a later instance asking for the same name would
  // get the connection to the old bus.
  QDBusConnection::disconnectFromBus("velmora-test-peer");
  mock_.reset();
  bus_.reset();
  if (previous_) setenv("DBUS_SYSTEM_BUS_ADDRESS", previous_->c_str(), 1);
  else unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

bool BlueZMock::start() {
  ServiceProcess::Options options;
  options.environment["DBUS_SYSTEM_BUS_ADDRESS"] = bus_->address();
  options.captureStdout = false;
  mock_ = std::make_unique<ServiceProcess>(std::vector<std::string>{python(), "-m", "dbusmock", "--system",
                                                                    "--template", "bluez5", "--logfile", "/dev/null"},
                                           options);
  // Up to 500 pauses of 20 ms, about 10 seconds, and less if the mock's process ends. The
  // condition that is never true turns waitUntil into a pause.
  for (int i = 0; i < 500; ++i) {
    if (bus_->hasOwner("org.bluez")) return true;
    if (!mock_->running()) break;
    waitUntil([] { return false; }, std::chrono::milliseconds(20));
  }
  failure_ = "python3-dbusmock's bluez5 template did not start";
  return false;
}

// Waits up to 250 times 20 ms, about 5 seconds, for the bus to release the name. Otherwise start
// could take the old owner for the new mock and return too early.
void BlueZMock::stop() {
  mock_.reset();
  for (int i = 0; i < 250 && bus_->hasOwner("org.bluez"); ++i)
    waitUntil([] { return false; }, std::chrono::milliseconds(20));
}

bool BlueZMock::restart() {
  stop();
  return start();
}

CommandResult BlueZMock::call(const std::string& objectPath, const std::string& method,
                              const std::vector<std::string>& args) {
  // The explicit address makes gdbus independent of the environment variable.
  std::vector<std::string> argv{"gdbus",     "call",          "--address", bus_->address(), "--dest",
                                "org.bluez", "--object-path", objectPath,  "--method",      method};
  argv.insert(argv.end(), args.begin(), args.end());
  return runCommand(argv, {}, std::chrono::seconds(20));
}

std::string BlueZMock::methodCalls(const std::string& objectPath, const std::string& method) {
  return call(objectPath, "org.freedesktop.DBus.Mock.GetMethodCalls", {method}).out;
}

// The text is gdbus's print of the reply, wrapping included, such as "(<true>,)" for a boolean. A
// failed call, as for an unknown object or property, gives nullopt.
std::optional<std::string> BlueZMock::property(const std::string& objectPath, const std::string& interface,
                                               const std::string& name) {
  auto r = call(objectPath, "org.freedesktop.DBus.Properties.Get", {interface, name});
  if (r.exitCode != 0) return std::nullopt;
  return r.out;
}

namespace {

// Lets bluetoothd's side (the mock) call our agent: the mock is org.bluez's
// owner, so its calls are the ones our agent must answer.
constexpr const char* callAgentCode = R"(import dbus
agent = dbus.Interface(self.connection.get_object(args[0], '/com/tamsel/Velmora/agent'), 'org.bluez.Agent1')
method, extra = args[1], args[3]
device = dbus.ObjectPath(args[2]) if args[2] else None
try:
    if method == 'RequestConfirmation':
        agent.RequestConfirmation(device, dbus.UInt32(int(extra)))
    elif method == 'RequestAuthorization':
        agent.RequestAuthorization(device)
    elif method == 'AuthorizeService':
        agent.AuthorizeService(device, extra)
    elif method == 'RequestPinCode':
        agent.RequestPinCode(device)
    elif method == 'Cancel':
        agent.Cancel()
    ret = 'ok'
except dbus.exceptions.DBusException as e:
    ret = e.get_dbus_name()
)";

}  // namespace

std::string BlueZMock::callWithoutBlocking(const std::string& service, const std::string& path,
                                           const std::string& interface, const std::string& method,
                                           const QVariantList& args) {
  // Opens the connection on first use and returns the same one by its name afterwards.
  QDBusConnection peer = QDBusConnection::connectToBus(QString::fromStdString(address()), "velmora-test-peer");
  QDBusMessage message =
      QDBusMessage::createMethodCall(QString::fromStdString(service), QString::fromStdString(path),
                                     QString::fromStdString(interface), QString::fromStdString(method));
  message.setArguments(args);
  // A blocking call would hold up this thread, and a service living on it could never send the
  // reply being waited for.
  QDBusPendingCall pending = peer.asyncCall(message);
  if (!waitUntil([&] { return pending.isFinished(); }, std::chrono::seconds(20))) return "timeout";
  QDBusMessage reply = pending.reply();
  if (reply.type() == QDBusMessage::ErrorMessage) return reply.errorName().toStdString();
  return reply.arguments().isEmpty() ? "ok" : reply.arguments().first().toString().toStdString();
}

std::string BlueZMock::callAgent(const std::string& agentBus, const std::string& method, const std::string& devicePath,
                                 const std::string& extra) {
  if (!callAgentInstalled_) {
    QDBusConnection peer = QDBusConnection::connectToBus(QString::fromStdString(address()), "velmora-test-peer");
    QDBusMessage add =
        QDBusMessage::createMethodCall("org.bluez", "/org/bluez", "org.freedesktop.DBus.Mock", "AddMethod");
    // The new method takes four strings, the "ssss", and returns one. They reach the Python code
    // as args[0] to args[3]: the agent's bus name, the method, the device path and the extra
    // value.
    add << QString("org.bluez.Mock") << QString("CallAgent") << QString("ssss") << QString("s")
        << QString(callAgentCode);
    // Blocking is fine here, because the mock answers from its own process without calling back.
    if (peer.call(add).type() != QDBusMessage::ReplyMessage) return "AddMethod failed";
    callAgentInstalled_ = true;
  }
  // The mock calls our agent before it replies, so this thread must stay free to answer. An error
  // from the agent comes back as an ordinary reply holding its name.
  return callWithoutBlocking("org.bluez", "/org/bluez", "org.bluez.Mock", "CallAgent",
                             {QString::fromStdString(agentBus), QString::fromStdString(method),
                              QString::fromStdString(devicePath), QString::fromStdString(extra)});
}

}  // namespace velmora::test
