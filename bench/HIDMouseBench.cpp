// A mouse move from the application's event filter through passthrough, the
// dispatcher and absolute transport to the pointer report written on the
// interrupt channel, here a socketpair whose other end plays the phone.
// Compared with a fixed budget of 1 ms per event (bench/ratios.json).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QMouseEvent>
#include <QWindow>
#include <filesystem>

#include "support/QtBenchMain.h"
#include "Bluetooth/BluetoothHIDPanelController.h"
#include "Bluetooth/ClassicBluetoothRuntime.h"
#include "Platform/BluetoothL2CAPChannel.h"
#include "Platform/LoopbackBluetoothBackend.h"
#include "Platform/NotificationCenter.h"
#include "Platform/QtInputEventFilter.h"
#include "Platform/UserDefaults.h"

using namespace velmora;

namespace {

constexpr const char* phoneAddress = "AA:BB:CC:DD:EE:FF";

void BM_MouseMoveToAbsoluteReport(benchmark::State& state) {
  char pattern[] = "/tmp/velmora-hid-mouse-bench-XXXXXX";
  if (!::mkdtemp(pattern)) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::filesystem::path folder = pattern;
  {
    UserDefaults defaults(folder / "defaults.plist");
    defaults.set("savedDeviceAddress", PlistValue(std::string(phoneAddress)));
    NotificationCenter center;
    auto backend = std::make_shared<LoopbackBluetoothBackend>(folder, phoneAddress);
    auto runtime = std::make_shared<ClassicBluetoothRuntime>(
        backend, [&] { return defaults.stringForKey("savedDeviceAddress"); }, &center);
    BluetoothHIDPanelController link({runtime, &defaults, nullptr, nullptr, nullptr, &center});
    int phone[2] = {-1, -1};
    for (std::uint16_t psm : {std::uint16_t(17), std::uint16_t(19)}) {
      int pair[2];
      ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair);
      phone[psm == 19] = pair[1];
      emit backend->channelAccepted(std::make_shared<BluetoothL2CAPChannel>(pair[0], phoneAddress, psm));
    }
    QWindow window;
    window.resize(390, 844);
    window.show();
    QtInputEventFilter filter([&](const DesktopInputEvent& e) { return link.handleDesktopInputEvent(e); });
    const std::int64_t number = QtInputEventFilter::windowNumber(&window);
    link.bindInputWindow(number, true);
    link.bindInputSurface(number, QRectF(0, 0, 390, 844), QSizeF(390, 844), 0);
    link.setEasyPointerSpikeEnabled(true, "ABS-MOUSE");
    link.setReplayKitInputForwardingEnabled(true, "bench");
    QApplication::processEvents();
    std::uint8_t buffer[64];
    while (::recv(phone[1], buffer, sizeof buffer, 0) > 0) {
    }
    if (!link.isBluetoothHIDConnected() || !link.isMousePassthroughEnabled()) state.SkipWithError("the link did not come up");

    std::int64_t reports = 0;
    bool right = false;
    for (auto _ : state) {
      right = !right;
      const QPointF at(right ? 201 : 200, 400);
      QMouseEvent event(QEvent::MouseMove, at, at, window.mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
      QCoreApplication::sendEvent(&window, &event);
      ssize_t n = ::recv(phone[1], buffer, sizeof buffer, 0);
      if (n == 7 && buffer[1] == 0x0B) ++reports;
      // Write completions arrive through the event loop, before the channel
      // counts as busy and moves would wait to be coalesced.
      if ((state.iterations() & 3) == 0) QApplication::processEvents();
    }
    state.counters["reports"] = static_cast<double>(reports);
    if (reports != static_cast<std::int64_t>(state.iterations())) state.SkipWithError("a mouse move sent no report");
    ::close(phone[0]);
    ::close(phone[1]);
  }
  std::filesystem::remove_all(folder);
}

}  // namespace

BENCHMARK(BM_MouseMoveToAbsoluteReport)->MinTime(1.0)->UseRealTime();

int main(int argc, char** argv) { return velmora::bench::runQtBenchmarks(argc, argv); }
