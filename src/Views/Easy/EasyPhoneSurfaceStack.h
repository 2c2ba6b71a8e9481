#pragma once

#include <QColor>
#include <QPointer>
#include <QWidget>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "App/Easy/EasyBroadcastUISnapshot.h"
#include "Shared/VelmoraVideoSourceKind.h"

class QVBoxLayout;

namespace velmora {

// The phone surface's layers, bottom to top. The two overlay groups sit
// above every full-surface layer: the warnings at the top, the auto-connect
// card at the bottom.
class EasyPhoneSurfaceStack : public QWidget {
  Q_OBJECT

 public:
  enum class Layer {
    backing,
    video,
    gestureFeedback,
    waitingView,
    cursorBridge,
    pointerTransport,
    privacyVeil,
    airPlayIdle,
    rotationWarning,
    recovery,
    autoConnect,
  };
  static constexpr std::size_t layerCount = 11;
  static const char* layerName(Layer layer);

  // What decides which layers exist; the Easy view fills it on every change.
  struct Inputs {
    bool hasFrame = false;
    bool lightScheme = false;
    bool privacyBlurEnabled = false;
    bool hideLocalCursor = false;
    bool pointerTransportEnabled = true;
    bool pointerTransportOverlayEnabled = false;
    bool airPlayIdleOverlayVisible = false;
    std::optional<double> airPlayIdleFrameAgeSeconds;
    std::optional<double> mirrorPacketAgeSeconds;
    std::string airPlayHealth = "idle";
    bool rotationWarningVisible = false;
    // The broadcast snapshot's kind is stale, paused, ended, disconnected or failed.
    bool broadcastNeedsRecovery = false;
    bool autoConnectOverlayPresent = false;
    VelmoraVideoSourceKind activeSource = VelmoraVideoSourceKind::none;
  };

  static constexpr double privacyBlurRadius = 28;
  static constexpr double privacyVeilOpacity = 0.14;
  static constexpr int overlayPadding = 12;
  static constexpr int overlaySpacing = 8;

  // Stale, paused, ended, disconnected and failed broadcasts offer a retry.
  static bool broadcastNeedsRecovery(EasyBroadcastUISnapshot::Kind kind);
  // The layers present for these inputs, bottom to top.
  static std::vector<Layer> layersFor(const Inputs& inputs);
  // The video layer's source identifier for an active source.
  static std::string videoSourceIdentifier(VelmoraVideoSourceKind source);
  static QColor backingColor(bool lightScheme, const QPalette& palette);
  // Whether a layer lets clicks through to what lies below.
  static bool passesHits(Layer layer);

  // Builds a layer's widget when the layer appears; it is deleted when the
  // layer goes. A layer without a factory is tracked and logged only.
  using Factory = std::function<QWidget*(QWidget* parent)>;

  explicit EasyPhoneSurfaceStack(QWidget* parent = nullptr);

  void setLayerFactory(Layer layer, Factory factory);
  // Takes over a leaving layer's widget, which then lies loose on the stack
  // where it was and must delete itself (after its exit transition).
  using Departure = std::function<void(QWidget* widget)>;
  void setLayerDeparture(Layer layer, Departure departure);
  void apply(const Inputs& inputs);
  const Inputs& inputs() const { return inputs_; }
  // Places the layers again after one of them changed its size.
  void relayout() { placeLayers(); }
  bool isPresent(Layer layer) const { return present_[std::size_t(layer)]; }
  QWidget* layerWidget(Layer layer) const { return widgets_[std::size_t(layer)]; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void logTransition(Layer layer, bool appeared, const Inputs& now) const;
  void placeLayers();

  Inputs inputs_;
  bool applied_ = false;
  std::array<bool, layerCount> present_{};
  std::array<QPointer<QWidget>, layerCount> widgets_{};
  std::array<Factory, layerCount> factories_{};
  std::array<Departure, layerCount> departures_{};
  QWidget* topOverlay_ = nullptr;
  QWidget* bottomOverlay_ = nullptr;
  QVBoxLayout* topColumn_ = nullptr;
  QVBoxLayout* bottomColumn_ = nullptr;
};

}  // namespace velmora
