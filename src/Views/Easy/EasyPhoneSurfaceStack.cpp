/*
 * Shows, hides and arranges the layers of the phone surface, each backed by at most one current
 * widget. apply derives the wanted layers from the inputs, compares them with present_, builds
 * widgets for arrivals and releases those of leaving layers; placeLayers then sets geometry and
 * stacking. The arrays for presence, widgets, factories and departures all share the Layer value
 * as index, and that order is also the stacking order of the full-surface layers. Factories and
 * departures must be set before the apply that needs them.
 */
#include "Views/Easy/EasyPhoneSurfaceStack.h"

#include <QPainter>
#include <QVBoxLayout>

#include "Utilities/VelmoraLogger.h"
#include "Views/Easy/EasyVideoFrameLayerView.h"

namespace velmora {

namespace {

using Layer = EasyPhoneSurfaceStack::Layer;

bool inTopOverlay(Layer l) { return l == Layer::rotationWarning || l == Layer::recovery; }
bool inBottomOverlay(Layer l) { return l == Layer::autoConnect; }

}  // namespace

// The names become part of the object names that apply gives to unnamed widgets. pointerTransport
// yields "pointerSpike", which differs from its enum name.
const char* EasyPhoneSurfaceStack::layerName(Layer layer) {
  switch (layer) {
    case Layer::backing: return "backing";
    case Layer::video: return "video";
    case Layer::gestureFeedback: return "gestureFeedback";
    case Layer::waitingView: return "waitingView";
    case Layer::cursorBridge: return "cursorBridge";
    case Layer::pointerTransport: return "pointerSpike";
    case Layer::privacyVeil: return "privacyVeil";
    case Layer::airPlayIdle: return "airPlayIdle";
    case Layer::rotationWarning: return "rotationWarning";
    case Layer::recovery: return "recovery";
    case Layer::autoConnect: return "autoConnect";
  }
  return "?";
}

// With default inputs the result is backing, waitingView, cursorBridge; with only hasFrame set it
// is video, cursorBridge.
std::vector<Layer> EasyPhoneSurfaceStack::layersFor(const Inputs& in) {
  std::vector<Layer> layers;
  if (!in.hasFrame) layers.push_back(Layer::backing);
  if (in.hasFrame) {
    layers.push_back(Layer::video);
    // Gesture feedback and the pointer transport overlay exclude each other: one needs the
    // transport off, the other needs it on.
    if (!in.pointerTransportEnabled) layers.push_back(Layer::gestureFeedback);
  } else {
    layers.push_back(Layer::waitingView);
  }
  layers.push_back(Layer::cursorBridge);
  if (in.pointerTransportEnabled && in.pointerTransportOverlayEnabled) layers.push_back(Layer::pointerTransport);
  if (in.privacyBlurEnabled && in.hasFrame) layers.push_back(Layer::privacyVeil);
  if (in.airPlayIdleOverlayVisible) layers.push_back(Layer::airPlayIdle);
  if (in.rotationWarningVisible) layers.push_back(Layer::rotationWarning);
  // The recovery card needs a picture to recover.
  if (in.hasFrame && in.activeSource == VelmoraVideoSourceKind::broadcast && in.broadcastNeedsRecovery)
    layers.push_back(Layer::recovery);
  if (in.autoConnectOverlayPresent) layers.push_back(Layer::autoConnect);
  return layers;
}

bool EasyPhoneSurfaceStack::broadcastNeedsRecovery(EasyBroadcastUISnapshot::Kind kind) {
  using K = EasyBroadcastUISnapshot::Kind;
  return kind == K::stale || kind == K::paused || kind == K::ended || kind == K::disconnected || kind == K::failed;
}

// No active source shares the broadcast identifier; only kinds not listed here yield "none".
std::string EasyPhoneSurfaceStack::videoSourceIdentifier(VelmoraVideoSourceKind source) {
  switch (source) {
    case VelmoraVideoSourceKind::broadcast:
    case VelmoraVideoSourceKind::none: return "replaykit";
    case VelmoraVideoSourceKind::airPlay: return "airplay";
    case VelmoraVideoSourceKind::iosScreenCaptureUSB: return "usb-native";
    default: return "none";
  }
}

QColor EasyPhoneSurfaceStack::backingColor(bool lightScheme, const QPalette& palette) {
  return lightScheme ? palette.color(QPalette::Window) : QColor(Qt::black);
}

// A layer not listed here takes clicks, which is what the waiting view's buttons and the cards
// need; a new decorative layer has to be added.
bool EasyPhoneSurfaceStack::passesHits(Layer layer) {
  switch (layer) {
    case Layer::cursorBridge:
    case Layer::pointerTransport:
    case Layer::privacyVeil:
    case Layer::airPlayIdle:
    case Layer::gestureFeedback:
    case Layer::backing: return true;
    default: return false;
  }
}

EasyPhoneSurfaceStack::EasyPhoneSurfaceStack(QWidget* parent) : QWidget(parent) {
  setObjectName("easy-phone-surface-stack");
  // paintEvent fills the background itself, and only while the backing layer is present.
  setAttribute(Qt::WA_NoSystemBackground);
  topOverlay_ = new QWidget(this);
  topOverlay_->setObjectName("easy-phone-surface-top-overlay");
  topColumn_ = new QVBoxLayout(topOverlay_);
  topColumn_->setContentsMargins(overlayPadding, overlayPadding, overlayPadding, 0);
  topColumn_->setSpacing(overlaySpacing);
  topColumn_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  bottomOverlay_ = new QWidget(this);
  bottomOverlay_->setObjectName("easy-phone-surface-bottom-overlay");
  bottomColumn_ = new QVBoxLayout(bottomOverlay_);
  bottomColumn_->setContentsMargins(overlayPadding, 0, overlayPadding, overlayPadding);
  bottomColumn_->setSpacing(overlaySpacing);
  bottomColumn_->setAlignment(Qt::AlignHCenter | Qt::AlignBottom);
  // Hidden while empty; placeLayers counts a hidden group as having no height.
  topOverlay_->hide();
  bottomOverlay_->hide();
}

void EasyPhoneSurfaceStack::setLayerFactory(Layer layer, Factory factory) {
  factories_[std::size_t(layer)] = std::move(factory);
}

void EasyPhoneSurfaceStack::setLayerDeparture(Layer layer, Departure departure) {
  departures_[std::size_t(layer)] = std::move(departure);
}

// Only the backing, the privacy veil and the AirPlay idle overlay write a line; other layers
// change silently.
void EasyPhoneSurfaceStack::logTransition(Layer layer, bool appeared, const Inputs& now) const {
  const Logger& log = VelmoraLogger::easyMode();
  const std::string source = toString(now.activeSource);
  switch (layer) {
    case Layer::backing:
      if (appeared) log.info("[EasyPresentation] waiting surface backing appeared branch=no-frame-window-background");
      else log.info("[EasyPresentation] waiting surface backing disappeared branch=frame-present");
      break;
    case Layer::privacyVeil:
      if (appeared)
        log.info("[EasyPrivacyBlur] veil appeared visible=true hasFrame=%{bool}d activeSource=%{public}s blurRadius=%f "
                 "veilOpacity=%f",
                 now.hasFrame, source, privacyBlurRadius, privacyVeilOpacity);
      else
        log.info("[EasyPrivacyBlur] veil disappeared enabled=%{bool}d hasFrame=%{bool}d activeSource=%{public}s",
                 now.privacyBlurEnabled, now.hasFrame, source);
      break;
    case Layer::airPlayIdle: {
      // An age of -1 in the log means that none was given.
      const double frameAge = now.airPlayIdleFrameAgeSeconds.value_or(-1);
      const double packetAge = now.mirrorPacketAgeSeconds.value_or(-1);
      if (appeared)
        log.info("[EasyAirPlayVideoIdle] overlay appeared frameAge=%f mirrorPacketAge=%f activeSource=%{public}s "
                 "health=%{public}s",
                 frameAge, packetAge, source, now.airPlayHealth);
      else
        log.info("[EasyAirPlayVideoIdle] overlay disappeared frameAge=%f mirrorPacketAge=%f activeSource=%{public}s "
                 "health=%{public}s",
                 frameAge, packetAge, source, now.airPlayHealth);
      break;
    }
    default: break;
  }
}

// Rebuilt from the inputs on every change: a layer appears or goes in the
// first apply after its condition changes, and only then logs.
void EasyPhoneSurfaceStack::apply(const Inputs& inputs) {
  std::array<bool, layerCount> next{};
  for (Layer l : layersFor(inputs)) next[std::size_t(l)] = true;
  const bool first = !applied_;
  applied_ = true;
  // Stored before any widget is built or painted, as paintEvent takes the color scheme from here.
  inputs_ = inputs;
  for (std::size_t i = 0; i < layerCount; ++i) {
    const Layer layer = Layer(i);
    // The first apply only has appearances to report.
    if (next[i] != present_[i]) logTransition(layer, next[i], inputs);
    else if (!first) continue;
    present_[i] = next[i];
    if (!next[i]) {
      if (QWidget* w = widgets_[i]; w && departures_[i]) {
        // The place is taken before the reparenting, while the widget's position still refers to
        // its overlay group: a card at (12, 0) in a group at y = 700 lands at (12, 700) on the
        // stack. setParent hides the widget, hence the show below.
        const QRect place(w->mapTo(this, QPoint(0, 0)), w->size());
        w->setParent(this);
        w->setGeometry(place);
        w->show();
        w->raise();
        departures_[i](w);
      } else if (w) {
        // Deferred deletion, so that a layer can go even when apply runs from within one of its
        // widget's own handlers.
        w->deleteLater();
      }
      // Forgotten at once even if the widget is still fading out, so a layer that returns
      // meanwhile gets a fresh one.
      widgets_[i] = nullptr;
      continue;
    }
    if (widgets_[i] || !factories_[i]) continue;
    QWidget* parent = inTopOverlay(layer) ? topOverlay_ : inBottomOverlay(layer) ? bottomOverlay_ : this;
    QWidget* w = factories_[i](parent);
    if (!w) continue;
    // Ensures the right parent even if the factory ignored the one it was given.
    w->setParent(parent);
    w->setObjectName(w->objectName().isEmpty() ? QString("easy-layer-") + layerName(layer) : w->objectName());
    if (passesHits(layer)) w->setAttribute(Qt::WA_TransparentForMouseEvents);
    widgets_[i] = w;
    // A child created under an already visible parent stays hidden until it is shown explicitly.
    w->show();
  }
  // The picture blurs a small copy of itself, which keeps up with the frames.
  if (auto* video = qobject_cast<EasyVideoFrameLayerView*>(widgets_[std::size_t(Layer::video)].data()))
    video->setPrivacyBlurRadius(inputs.privacyBlurEnabled ? privacyBlurRadius : 0);
  placeLayers();
  // Repaints the backing, whose presence or color may have changed without any change of size.
  update();
}

// Runs after apply, on resize and through relayout. The order matters: cards enter their columns
// first, then the columns are measured, and only then can the waiting view be sized around the
// bottom group.
void EasyPhoneSurfaceStack::placeLayers() {
  // Overlay groups keep the stacking order: rotation warning above recovery.
  int topIndex = 0;
  for (Layer l : {Layer::rotationWarning, Layer::recovery}) {
    QWidget* w = widgets_[std::size_t(l)];
    if (!w) continue;
    // indexOf gives -1 for a card not yet in the column. A warning that has left may still occupy
    // index 0 until it is deleted; recovery, found at 1 instead of 0, is then taken out and
    // inserted at the front.
    if (topColumn_->indexOf(w) != topIndex) {
      topColumn_->removeWidget(w);
      // The warning and the recovery card take the full width.
      topColumn_->insertWidget(topIndex, w);
    }
    ++topIndex;
  }
  if (QWidget* w = widgets_[std::size_t(Layer::autoConnect)]; w && bottomColumn_->indexOf(w) < 0)
    bottomColumn_->addWidget(w, 0, Qt::AlignHCenter);
  topOverlay_->setVisible(topIndex > 0);
  bottomOverlay_->setVisible(widgets_[std::size_t(Layer::autoConnect)] != nullptr);
  // Heights for the stack's width, wrapped texts included; a stack not yet
  // on screen is placed all the same.
  auto columnHeight = [this](QWidget* overlay) {
    if (overlay->isHidden()) return 0;
    QLayout* column = overlay->layout();
    // Wrapped text needs more height at a smaller width, so the plain size hint is used only if no
    // item depends on width. The result is capped at the stack's height.
    const int h = column->hasHeightForWidth() ? column->totalHeightForWidth(width()) : column->totalSizeHint().height();
    return std::min(h, height());
  };
  const int topHeight = columnHeight(topOverlay_);
  const int bottomHeight = columnHeight(bottomOverlay_);
  const QRect full = rect();
  // Raising each widget in Layer order rebuilds the stacking whatever order the widgets were
  // created in. With a stack 800 high and a bottom group of 100, the waiting view gets 700 and the
  // other layers the full 800.
  for (std::size_t i = 0; i < layerCount; ++i) {
    QWidget* w = widgets_[i];
    if (!w || inTopOverlay(Layer(i)) || inBottomOverlay(Layer(i))) continue;
    // The waiting screen's buttons stay clear of the card at the bottom.
    w->setGeometry(Layer(i) == Layer::waitingView ? full.adjusted(0, 0, 0, -bottomHeight) : full);
    w->raise();
  }
  topOverlay_->setGeometry(0, 0, width(), topHeight);
  bottomOverlay_->setGeometry(0, height() - bottomHeight, width(), bottomHeight);
  // Raised after the layers so the cards stay above them; where the groups overlap in a short
  // stack, the bottom one lies on top.
  topOverlay_->raise();
  bottomOverlay_->raise();
}

// A new width can rewrap the card texts, so the group heights are measured again.
void EasyPhoneSurfaceStack::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeLayers();
}

void EasyPhoneSurfaceStack::paintEvent(QPaintEvent*) {
  if (!present_[std::size_t(Layer::backing)]) return;
  QPainter painter(this);
  painter.fillRect(rect(), backingColor(inputs_.lightScheme, palette()));
}

}  // namespace velmora
