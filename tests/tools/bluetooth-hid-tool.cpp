// Runs Velmora's Bluetooth layer headless, so that tests and outside peers
// can drive it:
//   bluetooth-hid-tool --bluez
//   bluetooth-hid-tool --loopback FOLDER --paired ADDRESS [--window [--absolute]]
// with --panel, the Bluetooth panel on the X server as well; with --absolute
// the pointer moves by absolute reports (pointer-transport mode "ABS-MOUSE"),
// else by relative ones.
// Standard output: first {"backend":"bluez"|"loopback","folder":FOLDER|null},
// then one JSON object per line with an "event" key:
//   {"event":"published","published":true}   after a "publish" command
//   {"event":"notification","name":"VelmoraEasyBluetoothPairingCompleted","address":"11:22:33:44:55:66"}
//   {"event":"error","message":"..."}          for a command it cannot read
//   {"event":"status","text":"Bluetooth is ready"}, {"event":"connected","connected":true},
//   {"event":"overlay","phase":"connected","message":"...","detail":"..."}   from the HID link
//   {"event":"panel","status":"...","instruction":"..."}   with --panel, as either changes
//   {"event":"stopped"}                        last, after SIGTERM or SIGINT
// Commands arrive as JSON lines on standard input: {"command":"publish"}, and
// the link's "prepare", "reset", {"command":"autoConnect","source":S},
// {"command":"connect","address":A} and "forget", and the input side's
// {"command":"gate","enabled":B} and {"command":"unlock","passcode":P}
// ({"event":"unlock","result":...}), and the agent's and the replay's
// operations, {"command":"agent","op":"agentTypeText","text":"Ab"} and
// {"command":"replay",...} (BluetoothHIDAgentCommands.h), each answered by
// {"event":"result",...}. With --window it prepares Bluetooth and
// shows the input window ({"event":"window","id":N}). The --paired phone is the
// saved device, in the defaults file $VELMORA_DEFAULTS_FILE names or else a
// temporary one.
// Logs go to standard error.
#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <any>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>

#include "Bluetooth/BluetoothHIDPanelController.h"
#include "Bluetooth/BluetoothPairingNotifications.h"
#include "Bluetooth/BluetoothRuntime.h"
#include "Bluetooth/KeyPadController.h"
#include "BluetoothHIDAgentCommands.h"
#include "BluetoothHIDInputCommands.h"
#include "BluetoothHIDLinkCommands.h"
#include "Platform/Bluetooth/BlueZBluetoothBackend.h"
#include "Platform/Bluetooth/LoopbackBluetoothBackend.h"
#include "Platform/Queues/NotificationCenter.h"
#include "Platform/Storage/UserDefaults.h"
#include "StopSignals.h"
#ifdef VELMORA_TOOL_PANEL
#include "BluetoothHIDPanelMode.h"
#endif

using namespace velmora;
using json = nlohmann::json;

namespace {

void write(const json& object) { std::cout << object.dump() << '\n' << std::flush; }

int usage() {
  std::cerr
      << "usage: bluetooth-hid-tool --bluez | --loopback FOLDER --paired ADDRESS [--window [--absolute]] [--panel]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool bluez = false, window = false, absolute = false;
  std::optional<std::filesystem::path> folder;
  std::string paired;
  bool panel = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--bluez") bluez = true;
    else if (arg == "--panel") panel = true;
    else if (arg == "--loopback" && i + 1 < argc) folder = argv[++i];
    else if (arg == "--paired" && i + 1 < argc) paired = argv[++i];
    else if (arg == "--window") window = true;
    else if (arg == "--absolute") absolute = true;
    else return usage();
  }
  if (bluez == folder.has_value() || (folder && paired.empty()) || (absolute && !window)) return usage();
#ifndef VELMORA_TOOL_PANEL
  if (panel) {
    std::cerr << "bluetooth-hid-tool: built without the views, no --panel\n";
    return 2;
  }
#endif

  int signalDescriptor = tools::stopSignalDescriptor("bluetooth-hid-tool");
  if (signalDescriptor < 0) return 1;

  std::unique_ptr<QCoreApplication> application =
      window || panel ? std::make_unique<QApplication>(argc, argv) : std::make_unique<QCoreApplication>(argc, argv);
  QCoreApplication& app = *application;
  std::shared_ptr<BluetoothBackend> backend;
  if (bluez) backend = std::make_shared<BlueZBluetoothBackend>();
  else backend = std::make_shared<LoopbackBluetoothBackend>(*folder, paired);
  NotificationCenter& center = NotificationCenter::defaultCenter();
  std::optional<std::filesystem::path> temporaryDefaults;
  std::filesystem::path defaultsPath = UserDefaults::standardPath();
  if (!std::getenv("VELMORA_DEFAULTS_FILE")) {
    char pattern[] = "/tmp/velmora-bt-tool-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    temporaryDefaults = pattern;
    defaultsPath = *temporaryDefaults / "defaults.plist";
  }
  UserDefaults defaults(defaultsPath);
  if (!paired.empty()) {
    defaults.set("savedDeviceAddress", PlistValue(paired));
    defaults.set("savedDeviceName", PlistValue(paired));
  }
  auto runtime = std::make_shared<BluetoothRuntime>(
      backend, [&defaults] { return defaults.stringForKey("savedDeviceAddress"); }, &center);
  KeyPadController controller;
  BluetoothHIDPanelController link(
      {.runtime = runtime, .defaults = &defaults, .center = &center, .watchDesktopInput = window});
  const std::function<void(const json&)> writeEvent = [](const json& e) { write(e); };
  tools::reportLinkEvents(link, writeEvent);

  write({{"backend", backend->name()}, {"folder", folder ? json(folder->string()) : json(nullptr)}});
#ifdef VELMORA_TOOL_PANEL
  std::unique_ptr<QObject> panelMode = panel ? tools::startPanel(link, writeEvent) : nullptr;
#endif

  std::vector<ObserverToken> observers;
  for (const char* name : {NotificationName::easyBluetoothPairingCompleted,
                           NotificationName::easyBluetoothPairingFailed, NotificationName::easyBluetoothPeerUnpaired}) {
    observers.push_back(center.addObserver(name, [](const Notification& n) {
      json event{{"event", "notification"}, {"name", n.name}};
      for (const char* key : {"address", "name", "peer", "error"}) {
        auto it = n.userInfo.find(key);
        const char* field = std::string_view(key) == "name" ? "peerName" : key;
        if (it != n.userInfo.end()) event[field] = std::any_cast<std::string>(it->second);
      }
      write(event);
    }));
  }
  QObject::connect(backend.get(), &BluetoothBackend::serviceAvailabilityChanged, &app, [](bool available) {
    std::cerr << "bluetooth-hid-tool: Bluetooth stack " << (available ? "available" : "unavailable") << '\n';
  });
  backend->start();
  std::shared_ptr<QWidget> inputWindow;
  if (window) {
    // Easy mode pushes the pointer preferences; here the flag stands for them.
    link.setPointerPreferences(
        {.pointerTransport = HIDPointerTransportPreference{absolute, absolute ? "ABS-MOUSE" : "REL"}}, "tool");
    link.prepareTapped();
    inputWindow = tools::showInputWindow(link, writeEvent);
  }

  std::string pending;
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
    char buffer[4096];
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) {
      input.setEnabled(false);  // end of input: keep running until a signal
      return;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    if (pending.size() > 65536) pending.clear();  // no command is this long
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      json command = json::parse(line, nullptr, false);
      // "cmd" is taken for "command" too.
      const char* key = command.is_object() && command.contains("cmd") ? "cmd" : "command";
      std::string name = command.is_object() && command.contains(key) && command[key].is_string()
                             ? command[key].get<std::string>()
                             : "";
      if (name == "publish") {
        controller.publishSDPWithoutHostLookup(*backend, [](bool published) {
          write({{"event", "published"}, {"published", published}});
        });
      } else if (!tools::handleLinkCommand(link, name, command, writeEvent) &&
                 !tools::handleInputCommand(link, name, command, writeEvent) &&
                 !tools::handleAgentCommand(link, name, command, writeEvent)) {
        write({{"event", "error"}, {"message", name.empty() ? "not a command" : "unknown command " + name}});
      }
    }
  });

  QSocketNotifier stop(signalDescriptor, QSocketNotifier::Read);
  QObject::connect(&stop, &QSocketNotifier::activated, &app, [&] {
    signalfd_siginfo info;
    while (::read(signalDescriptor, &info, sizeof info) == sizeof info) {
    }
    app.quit();
  });
  int status = app.exec();
#ifdef VELMORA_TOOL_PANEL
  panelMode.reset();
#endif
  inputWindow.reset();
  write({{"event", "stopped"}});
  if (temporaryDefaults) std::filesystem::remove_all(*temporaryDefaults);
  return status;
}
