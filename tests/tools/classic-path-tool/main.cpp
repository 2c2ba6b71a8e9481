// classic-path-tool: drives the classic path's parts against any server.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <optional>

#include "ClassicPathTool.h"
#include "Platform/JsonWriter.h"

namespace classic_path_tool {

void printLine(const nlohmann::ordered_json& line) {
  std::cout << velmora::JsonWriter::write(line) << std::endl;
}

bool waitFor(const std::function<bool()>& done, double seconds) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > seconds * 1000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  return true;
}

std::optional<double> number(const std::string& text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace classic_path_tool

namespace {

const char* kUsage =
    "usage: classic-path-tool wda URL COMMAND...\n"
    "         commands: session | status | size | locked | source | tap X Y | drag MS X,Y X,Y... |\n"
    "                   swipe X1 Y1 X2 Y2 MS | type TEXT | key NAME FLAGS | button NAME\n"
    "       classic-path-tool input HOST PORT COMMAND...\n"
    "         commands: tap X Y | keys TEXT | typeKey KEY FLAGS | swipe X1 Y1 X2 Y2 MS | button NAME\n"
    "       classic-path-tool stream mjpeg|screenshot URL SECONDS\n";

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  std::map<std::string, std::function<int(const classic_path_tool::Args&)>> commands = {
      {"wda", classic_path_tool::wda},
      {"input", classic_path_tool::input},
      {"stream", classic_path_tool::stream},
  };
  if (argc < 2 || !commands.contains(argv[1])) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  classic_path_tool::Args args(argv + 2, argv + argc);
  int code = commands[argv[1]](args);
  if (code == 2) std::fputs(kUsage, stderr);
  return code;
}
