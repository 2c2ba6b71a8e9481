// The automation-server stand-in (tests/peers/wda_server.py) as the WDA,
// Device and Views tests run it.
#pragma once

#include <QUrl>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/TestServices.h"
#include "support/TestSupport.h"

namespace velmora::test {

// A python3 server that prints its port first (with --input, the input
// socket's port second) and then one JSON line per request it saw.
struct Peer {
  std::unique_ptr<ServiceProcess> process;
  std::uint16_t port = 0;
  std::uint16_t inputPort = 0;
  Peer(const std::string& script, std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {python(), sourcePath("tests/peers/" + script)};
    argv.insert(argv.end(), args.begin(), args.end());
    const bool input = std::find(args.begin(), args.end(), "--input") != args.end();
    process = std::make_unique<ServiceProcess>(argv, ServiceProcess::Options{});
    port = static_cast<std::uint16_t>(std::stoi(process->readLine().value_or("0")));
    if (input) inputPort = static_cast<std::uint16_t>(std::stoi(process->readLine().value_or("0")));
  }
  QUrl url() const { return QUrl("http://127.0.0.1:" + QString::number(port)); }
  // The next request the stand-in recorded, or null when none came.
  nlohmann::json request(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto line = process->readLine(timeout);
    return line ? nlohmann::json::parse(*line) : nlohmann::json();
  }
};

}  // namespace velmora::test
