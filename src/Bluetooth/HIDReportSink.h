#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace velmora {

// Where input reports go: the interrupt channel of the HID link, or a test's
// recorder. The source names the report in the log lines.
class HIDReportSink {
 public:
  virtual ~HIDReportSink() = default;
  // 0 when the report was taken, ENOTCONN without an interrupt channel, else
  // the socket's errno.
  virtual int writeInterruptReport(std::span<const std::uint8_t> report, const std::string& source) = 0;
  virtual bool hasInterruptChannel() const = 0;
  // Writes handed to the socket and not yet completed: pointer motion
  // coalesces while they back up.
  virtual int interruptWritesInFlight() const = 0;
};

}  // namespace velmora
