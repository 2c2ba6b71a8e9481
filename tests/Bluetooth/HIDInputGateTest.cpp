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
#include "Bluetooth/HIDInputResets.h"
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

// The resets the gate asks for, kept in the same order.
struct RecordedResets final : HIDInputResets {
  explicit RecordedResets(Recorder& sink) : sink(sink) {}
  Recorder& sink;
  void sendAllPointerButtonsReleased(const std::string&) override {}
  void clearLocalPointerState() override {}
  void inputGateClosing() override { sink.steps.push_back("closing"); }
  void forgetUserInput() override { sink.steps.push_back("forget"); }
  void inputSurfaceRotationChanged(int, int) override {}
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
  RecordedResets resets{sink};
  DesktopMouseState mouse;
  HIDInputSurface surface{services, mouse, resets, {}};
  bool absolute = false;
  HIDInputGate gate{
      services, sink,
      surface,  mouse,
      resets,   {[this] { return absolute; }, [] { return true; }, [] { return std::size_t{1}; }, [](const auto&) {}}};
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
                       mouse,
                       resets,
                       {[&c] { return c.absolute; }, [] { return true; }, [] { return std::size_t{1}; }, [](const auto&) {}}};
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
