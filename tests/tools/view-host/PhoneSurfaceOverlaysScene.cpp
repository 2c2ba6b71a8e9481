// phone-surface-overlays SCHEME STATE [ARG]: the phone surface's stack with
// its overlays in a window titled "Velmora View Host" (390 x 844), over a
// picture whose left half is red and right half blue. SCHEME is "light" or
// "dark". STATE:
//   idle AGE|none  the AirPlay idle overlay with that frame age
//   cards PHASE    the rotation warning above the broadcast recovery card at
//                  the top, the auto-connect card in PHASE at the bottom, and
//                  the privacy blur with its veil over the picture
//   cursor         the picture with the cursor bridge, hiding on
// Dismissing the warning prints "dismissed key=KEY", the auto-connect
// card's action "tapped phase=PHASE".
#include <QPainter>
#include <cstdio>
#include <memory>

#include "Platform/Queues/MainQueue.h"
#include "Platform/Queues/NotificationCenter.h"
#include "ViewHost.h"
#include "Views/Easy/EasyPhoneSurfaceOverlays.h"
#include "Views/Easy/EasyPhoneSurfaceStack.h"
#include "Views/Easy/EasyVideoFrameLayerView.h"

namespace velmora::viewhost {

namespace {

QImage picture() {
  QImage image(390, 844, QImage::Format_RGB32);
  QPainter p(&image);
  p.fillRect(0, 0, 195, 844, QColor(255, 0, 0));
  p.fillRect(195, 0, 195, 844, QColor(0, 0, 255));
  return image;
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

struct SceneState {
  EasyPhoneSurfaceStack::Inputs inputs;
  std::optional<double> idleAge;
  std::optional<EasyRotationMismatchWarning> warning;
  std::optional<BluetoothAutoConnectOverlayState> autoConnect;
  bool light = false;
};

QWidget* build(const Args& args) {
  if (args.size() < 2 || (args[0] != "light" && args[0] != "dark")) return nullptr;
  auto state = std::make_shared<SceneState>();
  state->light = args[0] == "light";
  EasyPhoneSurfaceStack::Inputs& in = state->inputs;
  in.hasFrame = true;
  in.lightScheme = state->light;
  in.activeSource = VelmoraVideoSourceKind::broadcast;
  if (args[1] == "idle" && args.size() == 3) {
    in.activeSource = VelmoraVideoSourceKind::airPlay;
    in.airPlayIdleOverlayVisible = true;
    if (args[2] != "none") {
      const auto age = number(args[2]);
      if (!age) return nullptr;
      state->idleAge = *age;
    }
  } else if (args[1] == "cards" && args.size() == 3) {
    const auto phase = bluetoothAutoConnectOverlayPhase(args[2]);
    if (!phase) return nullptr;
    state->warning = EasyRotationMismatchWarning{"usb-native", "axis-mismatch", "Rotation mismatch",
                                                 "The iPhone reports landscape but the window shows portrait, so mouse "
                                                 "movement may go the wrong way.",
                                                 "frame=landscape displayed=portrait rotation=0"};
    state->autoConnect =
        BluetoothAutoConnectOverlayState{*phase, "Connecting keyboard and mouse", "iPhone · attempt 2", 2, 1};
    if (*phase == BluetoothAutoConnectOverlayPhase::connected) state->autoConnect->message = "Keyboard and mouse ready";
    if (*phase == BluetoothAutoConnectOverlayPhase::failed) state->autoConnect->message = "Could not connect";
    if (*phase == BluetoothAutoConnectOverlayPhase::setupRequired) state->autoConnect->message = "Set up mouse control";
    in.rotationWarningVisible = true;
    in.broadcastNeedsRecovery = true;
    in.autoConnectOverlayPresent = true;
    in.privacyBlurEnabled = true;
  } else if (args[1] == "cursor" && args.size() == 2) {
    in.hideLocalCursor = true;
  } else {
    return nullptr;
  }

  auto* window = new QWidget;
  window->setWindowTitle("Velmora View Host");
  window->resize(390, 844);
  auto* stack = new EasyPhoneSurfaceStack(window);
  stack->setGeometry(window->rect());
  stack->setLayerFactory(EasyPhoneSurfaceStack::Layer::video, [](QWidget* parent) {
    auto* view = new EasyVideoFrameLayerView(parent);
    EasyVideoFrameLayerView::Configuration c;
    c.sourceID = "replaykit";
    c.initialFrame = picture();
    view->configure(c);
    return view;
  });
  EasyPhoneSurfaceOverlays::Sources s;
  s.lightScheme = [state] { return state->light; };
  s.phoneScreenSize = [] { return QSizeF(390, 844); };
  s.hideLocalCursor = [state] { return state->inputs.hideLocalCursor; };
  s.airPlayIdleFrameAge = [state] { return state->idleAge; };
  s.broadcastSnapshot = [] {
    EasyBroadcastUISnapshot snapshot;
    snapshot.kind = EasyBroadcastUISnapshot::Kind::stale;
    snapshot.statusBadge = "Stale";
    snapshot.statusDetail = "No new frames from the mobile app";
    snapshot.overlayGuidance = "Open the app on the iPhone to resume";
    snapshot.isListening = true;
    return snapshot;
  };
  s.rotationWarning = [state] { return state->warning; };
  s.autoConnectState = [state] { return state->autoConnect; };
  s.dismissRotationWarning = [state, stack](const EasyRotationMismatchWarning& w) {
    say("dismissed key=" + w.key());
    state->warning.reset();
    state->inputs.rotationWarningVisible = false;
    stack->apply(state->inputs);
  };
  s.retryBroadcast = [] {};
  s.autoConnectTapped = [](const BluetoothAutoConnectOverlayState& st) { say("tapped phase=" + toString(st.phase)); };
  EasyPhoneSurfaceOverlays::install(*stack, s, NotificationCenter::defaultCenter(), MainQueue::shared());
  stack->apply(in);
  EasyPhoneSurfaceOverlays::refresh(*stack, s);
  return window;
}

const bool registered =
    registerScene({"phone-surface-overlays", "light|dark idle AGE|none | cards PHASE | cursor", build, true});

}  // namespace

}  // namespace velmora::viewhost
