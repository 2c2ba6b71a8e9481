#pragma once

#include <QString>
#include <QUrl>
#include <string>
#include <vector>

#include "Device/USBTunnel.h"

namespace velmora {

// Where the classic path reaches the phone's automation server and its
// streams: the tunnel's mappings (each local port to the same port on the
// phone by default) and the local addresses that follow from them. Tests
// change only the local ports.
struct ClassicEndpoints {
  int serverPort = 8100;
  int mjpegPort = 9100;
  int auxiliaryPort = 9200;
  int inputPort = 9300;

  static ClassicEndpoints withLocalPorts(int server, int mjpeg, int auxiliary, int input) {
    return {server, mjpeg, auxiliary, input};
  }
  std::vector<PortMapping> tunnelMappings() const {
    return {{serverPort, 8100}, {mjpegPort, 9100}, {auxiliaryPort, 9200}, {inputPort, 9300}};
  }
  // Freed of left-over tunnel processes before a bring-up.
  std::vector<int> portsToFree() const { return {serverPort, mjpegPort}; }
  std::string serverURL() const { return "http://localhost:" + std::to_string(serverPort); }
  std::string mjpegURL(const std::string& host = "localhost") const {
    return "http://" + host + ":" + std::to_string(mjpegPort);
  }
};

}  // namespace velmora
