// The input gate on its own: a recording sink in place of the link, so that
// the order of what closing does, and what a forwarded event lets through,
// show without the rest of the controller.
#include <gtest/gtest.h>

#include <QObject>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "Bluetooth/BluetoothHIDServices.h"
#include "Bluetooth/HIDInputGate.h"
#include "Bluetooth/HIDInputSurface.h"
#include "Bluetooth/HIDReportSink.h"
#include "Bluetooth/HIDReports.h"
#include "Platform/Queues/ManualQueue.h"

using namespace velmora;

namespace {

// Keeps what happened, reports and hooks alike, in one order.
struct Recorder final : HIDReportSink {
  bool channel = true;
  std::vector<std::string> steps;
  int writeInterruptReport(std::span<const std::uint8_t> report, const std::string& source) override {
    if (!channel) return ENOTCONN;
    steps.push_back(source + " " + std::to_string(report.size()));
    return 0;
  }
  bool hasInterruptChannel() const override { return channel; }
  int interruptWritesInFlight() const override { return 0; }
};

class HIDInputGateAlone : public ::testing::Test {
 protected:
  QObject owner;
  std::shared_ptr<ManualTimeSource> time = std::make_shared<ManualTimeSource>();
  ManualQueue main{"main", time};
  std::vector<std::string> log;
  BluetoothHIDServices services{owner, main, time,
                                [this](BluetoothLogCategory, const std::string& line) { log.push_back(line); }};
  Recorder sink;
  HIDInputSurface surface{services, {}};
  bool absolute = false;
  HIDInputGate gate{
      services,
      sink,
      surface,
      {[this] { return absolute; }, [] { return true; }, [] { return std::size_t{1}; }, [] { return std::uint8_t{0}; },
       [this] { sink.steps.push_back("closing"); }, [this] { sink.steps.push_back("forget"); }, [](const auto&) {}}};
};

TEST_F(HIDInputGateAlone, ClosingStopsWorkThenReleasesThenForgetsOnce) {
  struct Case {
    bool channel, absolute;
    std::vector<std::string> steps;
  };
  const std::string keyboard = "InputGate keyboard release " + std::to_string(HIDReports::emptyKeyboard().size());
  const std::string relative =
      "InputGate relative pointer release " + std::to_string(HIDReports::relativeMouseRelease().size());
  const std::string consumer = "InputGate consumer release " + std::to_string(HIDReports::consumerRelease().size());
  const std::string pointer =
      "InputGate absolute pointer release " + std::to_string(HIDReports::absolutePointer(0, 0, 0).size());
  const Case cases[] = {
      {true, false, {"closing", keyboard, relative, consumer, "forget"}},
      {true, true, {"closing", keyboard, relative, consumer, pointer, "forget"}},
      // Without a channel nothing is written, but nothing stays held either.
      {false, true, {"closing", "forget"}},
  };
  for (const auto& c : cases) {
    HIDInputGate fresh{services,
                       sink,
                       surface,
                       {[&c] { return c.absolute; }, [] { return true; }, [] { return std::size_t{1}; },
                        [] { return std::uint8_t{0}; }, [this] { sink.steps.push_back("closing"); },
                        [this] { sink.steps.push_back("forget"); }, [](const auto&) {}}};
    sink.channel = c.channel;
    sink.steps.clear();
    fresh.setMirrorInputForwardingEnabled(true, "live");
    fresh.setMirrorInputForwardingEnabled(false, "picture lost");
    EXPECT_EQ(sink.steps, c.steps) << c.channel << c.absolute;
    // Closed already: a second close releases nothing.
    sink.steps.clear();
    fresh.setMirrorInputForwardingEnabled(false, "still lost");
    EXPECT_TRUE(sink.steps.empty());
  }
}

TEST_F(HIDInputGateAlone, AForwardedEventLetsPointerReportsThroughOnlyWhileItIsHandled) {
  EXPECT_FALSE(gate.allowsPointerReport("MouseReport"));
  EXPECT_EQ(gate.dropCount(), 1);
  gate.handleForwardedEvent([&] {
    EXPECT_TRUE(gate.allowsPointerReport("MouseReport"));
    gate.handleForwardedEvent([&] { EXPECT_TRUE(gate.allowsPointerReport("MouseReport")); });
    // The inner event's end leaves the outer one still being handled.
    EXPECT_TRUE(gate.allowsPointerReport("MouseReport"));
  });
  EXPECT_EQ(gate.dropCount(), 1);
  // Other user input is refused all the same.
  EXPECT_FALSE(gate.canForwardUserHIDInput("Keyboard"));
  EXPECT_FALSE(gate.allowsPointerReport("MouseReport"));
  EXPECT_EQ(gate.dropCount(), 3);
}

}  // namespace
