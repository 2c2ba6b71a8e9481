/*
 * Gives the subcommands line output, a timed wait that keeps Qt events flowing, and number parsing
 * that takes all of a text or nothing.
 */
#include "ClassicPathSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <charconv>
#include <cmath>
#include <iostream>

#include "Platform/Storage/JsonWriter.h"

namespace classic_path_tool {

void printLine(const nlohmann::ordered_json& line) { std::cout << velmora::JsonWriter::write(line) << std::endl; }

bool waitFor(const std::function<bool()>& done, double seconds) {
  QElapsedTimer timer;
  timer.start();
  // The condition is tested before the clock, so one that already holds succeeds even with zero
  // seconds.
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
  // Unread characters reject "1.5s", and the finite check rejects "inf", which from_chars accepts.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace classic_path_tool
