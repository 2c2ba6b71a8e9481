#pragma once

#include <QColor>
#include <QElapsedTimer>
#include <QPointF>
#include <QRectF>
#include <QTimer>
#include <QWidget>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora {

struct PlasmaRGB {
  double r = 0, g = 0, b = 0;
  bool operator==(const PlasmaRGB&) const = default;
};

enum class PlasmaStyle { solar, prism, spectrum, ember, lilac };
const std::vector<PlasmaStyle>& allPlasmaStyles();
std::string toString(PlasmaStyle style);  // the raw value
std::optional<PlasmaStyle> plasmaStyleFromRawValue(std::string_view raw);
const std::vector<PlasmaRGB>& defaultPaletteComponents(PlasmaStyle style);
std::vector<QColor> defaultPalette(PlasmaStyle style);  // sRGB, opaque
double speedFactor(PlasmaStyle style);

struct PlasmaLayerConfiguration {
  PlasmaStyle style = PlasmaStyle::prism;
  std::vector<PlasmaRGB> palette;
  float scale = 1;
  float intensity = 1;
  float distortion = 1;
  std::string debugName = "unknown";
  bool operator==(const PlasmaLayerConfiguration&) const = default;
};

// A slowly moving plasma background: a gradient whose colours cycle through
// a five-colour palette while its end points wander, and two glow discs that
// drift along closed paths and pulse. Motion is described once as endless
// keyframe animations; painting only samples them.
class PlasmaLayerView : public QWidget {
  Q_OBJECT

 public:
  // One endless keyframe animation of a layer property.
  struct Animation {
    enum class Calculation { linear, paced };
    std::string keyPath;
    std::vector<std::variant<std::vector<QColor>, QPointF, double>> values;
    double duration = 1;
    Calculation calculation = Calculation::linear;
    bool autoreverses = false;
  };
  // A gradient layer, in the view's own coordinates with y pointing up as
  // the motion paths are written; painting flips it.
  struct Layer {
    QRectF bounds;
    QPointF position;
    double opacity = 1;
    std::vector<QColor> colors;
    QPointF startPoint{0.5, 0};
    QPointF endPoint{0.5, 1};
    bool radial = false;
    std::map<std::string, Animation> animations;  // at most one per key
  };
  struct Durations {
    double base, radial;
  };

  explicit PlasmaLayerView(QWidget* parent = nullptr);

  // Stores the configuration, sets up the glow layers and restarts the animations.
  void configure(PlasmaLayerConfiguration configuration);
  const std::optional<PlasmaLayerConfiguration>& currentConfiguration() const { return currentConfiguration_; }

  void updateGradientFrames(const std::string& reason);
  void restartAnimations(const std::string& reason);
  void stopAnimations(const std::string& reason);

  static std::vector<PlasmaRGB> sanitizedPalette(const std::vector<PlasmaRGB>& palette);
  static std::vector<std::vector<PlasmaRGB>> rotatedPalettes(const std::vector<PlasmaRGB>& palette);
  static Durations durations(const PlasmaLayerConfiguration& configuration);
  static std::vector<QPointF> primaryMotionPoints(const QRectF& rect);
  static std::vector<QPointF> secondaryMotionPoints(const QRectF& rect);
  // The value of an animation `seconds` after it started.
  static std::variant<std::vector<QColor>, QPointF, double> sample(const Animation& animation, double seconds);

  const Layer& backgroundLayer() const { return backgroundLayer_; }
  const Layer& primaryGlowLayer() const { return primaryGlowLayer_; }
  const Layer& secondaryGlowLayer() const { return secondaryGlowLayer_; }
  QSizeF lastLayoutSize() const { return lastLayoutSize_; }
  // Tests: paints at this time after the start instead of the clock's.
  void setAnimationTimeForTesting(std::optional<double> seconds);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void configureRootLayer();
  void addColorAnimation(Layer& layer, const std::vector<PlasmaRGB>& palette, double duration);
  void addPointAnimation(Layer& layer, const std::string& keyPath, const std::vector<QPointF>& values, double duration);
  void addPositionAnimation(Layer& layer, const std::vector<QPointF>& values, double duration);
  void addOpacityAnimation(Layer& layer, double from, double to, double duration);
  void windowMoved(bool attached);
  Layer presented(const Layer& layer, double seconds) const;
  std::string name() const;

  Layer backgroundLayer_, primaryGlowLayer_, secondaryGlowLayer_;
  std::optional<PlasmaLayerConfiguration> currentConfiguration_;
  QSizeF lastLayoutSize_{0, 0};
  QElapsedTimer clock_;
  QTimer frameTimer_;
  std::optional<double> testTime_;
};

}  // namespace velmora
