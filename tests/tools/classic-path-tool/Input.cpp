// classic-path-tool input HOST PORT COMMAND...: connects the input socket,
// sends the messages in order and prints one JSON line for each ("sent" is
// whether the socket was connected when the message was handed over).
#include <QCoreApplication>
#include <cstdio>

#include "ClassicPathSupport.h"
#include "ClassicPathTool.h"
#include "WDA/WDAInputSocket.h"

namespace classic_path_tool {

using Json = nlohmann::ordered_json;

namespace {

// Returns 2 for bad arguments, 1 when the socket was not connected within the first wait and 0
// otherwise. A socket that is not connected does not stop the commands: each is still handed over,
// and its line shows the state at that moment.
int input(const Args& args) {
  if (args.size() < 3) return 2;
  auto port = number(args[1]);
  // The range is checked before the cast below, since 16 bits cannot hold 65536.
  if (!port || *port < 1 || *port > 65535) return 2;
  velmora::WDAInputSocket socket(args[0], static_cast<std::uint16_t>(*port));
  socket.connect();
  bool connected = waitFor([&] { return socket.isConnected(); }, 5);
  printLine({{"command", "connect"}, {"connected", connected}});
  std::size_t i = 2;
  // By the time this is asked, i already points past the command name. With HOST PORT tap 10 20, i
  // is 3 and there are 5 arguments, so need(2) gives 5 <= 5.
  auto need = [&](std::size_t n) { return i + n <= args.size(); };
  // Does no bounds check of its own, so need has to come first in each condition below.
  auto numberAt = [&](std::size_t k) { return number(args[i + k]); };
  while (i < args.size()) {
    const std::string command = args[i++];
    // Read before the send, so a change of state caused by the send does not alter the reported
    // value.
    bool sent = socket.isConnected();
    if (command == "tap" && need(2) && numberAt(0) && numberAt(1)) {
      socket.sendTap(*numberAt(0), *numberAt(1));
      i += 2;
    } else if (command == "keys" && need(1)) {
      socket.sendKeys(args[i++]);
    } else if (command == "typeKey" && need(2) && numberAt(1)) {
      socket.sendTypeKey(args[i], static_cast<int>(*numberAt(1)));
      i += 2;
    } else if (command == "swipe" && need(5) && numberAt(0) && numberAt(1) && numberAt(2) && numberAt(3) &&
               numberAt(4)) {
      socket.sendSwipe(*numberAt(0), *numberAt(1), *numberAt(2), *numberAt(3), static_cast<int>(*numberAt(4)));
      i += 5;
    } else if (command == "button" && need(1)) {
      socket.sendButtonPress(args[i++]);
    } else {
      // A known command with too few or non-numeric arguments lands here too. The rest is dropped,
      // because it is unclear where the next command would begin.
      printLine({{"command", command}, {"sent", false}, {"error", "unknown command or missing arguments"}});
      socket.disconnect();
      return 2;
    }
    printLine({{"command", command}, {"sent", sent}});
  }
  socket.disconnect();  // lines already written still leave before the close
  return connected ? 0 : 1;
}

int run(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // argv[0] holds the subcommand's name, so its own arguments start at index 1.
  int code = input(Args(argv + 1, argv + argc));
  if (code == 2)
    std::fputs(
        "usage: classic-path-tool input HOST PORT COMMAND... (tap X Y|keys TEXT|typeKey KEY FLAGS|swipe X1 Y1 X2 Y2 MS|button NAME)\n",
        stderr);
  return code;
}

const bool registered = velmora::tool::registerSubcommand(
    {"input", "HOST PORT COMMAND... (tap X Y|keys TEXT|typeKey KEY FLAGS|swipe X1 Y1 X2 Y2 MS|button NAME)", run});

}  // namespace

}  // namespace classic_path_tool
