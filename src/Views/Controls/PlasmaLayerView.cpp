/*
 * Paints an animated background by sampling keyframe animations held in three layer records: a
 * linear gradient and two radial glows. configure() supplies colours and updateGradientFrames()
 * supplies sizes; either one leads to restartAnimations(), which needs both a configuration and a
 * non-empty widget, rebuilds the keyframes and restarts the clock. From then on a timer requests
 * repaints, and paintEvent() asks presented() for each layer's values at the elapsed time. Showing
 * the widget restarts the motion from zero and hiding it drops the animations. Layer geometry has
 * y pointing up and is flipped while painting.
 */
#include "Views/Controls/PlasmaLayerView.h"

#include <QPainter>
#include <QRadialGradient>
#include <algorithm>
#include <cmath>

#include "Utilities/LogFormat.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

// One row of the style table. The palette order matters: configure() takes the glow colours from
// positions 3 and 4, and missing colours are filled from the prism row, so that row needs five
// entries.
struct StyleInfo {
  PlasmaStyle style;
  const char* raw;
  std::vector<PlasmaRGB> palette;
  double speed;
};

// The table is a function-local static, so references into it, such as those from
// defaultPaletteComponents(), stay valid after the call.
const std::vector<StyleInfo>& styles() {
  static const std::vector<StyleInfo> all{
      {PlasmaStyle::solar,
       "solar",
       {{0.102, 0.02, 0.0}, {0.353, 0.071, 0.031}, {0.769, 0.29, 0.125}, {0.941, 0.541, 0.227}, {1.0, 0.773, 0.478}},
       0.42},
      {PlasmaStyle::prism,
       "prism",
       {{0.102, 0.0, 0.2}, {0.478, 0.122, 0.722}, {1.0, 0.078, 0.576}, {1.0, 0.839, 0.0}, {0.0, 0.898, 1.0}},
       0.62},
      {PlasmaStyle::spectrum,
       "spectrum",
       {{0.0, 0.102, 0.4}, {0.231, 0.0, 0.51}, {0.416, 0.051, 0.678}, {0.78, 0.082, 0.522}, {1.0, 0.549, 0.18}},
       0.55},
      {PlasmaStyle::ember,
       "ember",
       {{0.02, 0.0, 0.0}, {0.29, 0.055, 0.0}, {0.769, 0.29, 0.039}, {1.0, 0.659, 0.18}, {1.0, 0.878, 0.541}},
       0.35},
      {PlasmaStyle::lilac,
       "lilac",
       {{0.165, 0.039, 0.29}, {0.42, 0.31, 0.627}, {0.769, 0.6, 0.851}, {0.961, 0.776, 0.878}, {1.0, 0.933, 0.933}},
       0.28},
  };
  return all;
}

const StyleInfo& info(PlasmaStyle style) {
  for (const auto& s : styles())
    if (s.style == style) return s;
  // Position 1 is the prism row, the fallback for a value that matches no row. Reordering the
  // table would change this fallback.
  return styles()[1];
}

QColor clampedColor(const PlasmaRGB& c) {
  auto clamp = [](double v) { return std::clamp(v, 0.0, 1.0); };
  return QColor::fromRgbF(float(clamp(c.r)), float(clamp(c.g)), float(clamp(c.b)), 1.0f);
}

std::string n(double v) { return shortestDecimalText(v); }

// The ease-in-ease-out timing curve, cubic Bézier (0.42, 0) (0.58, 1).
double easeInEaseOut(double x) {
  // One coordinate of a cubic Bézier whose ends are fixed at 0 and 1; a and b are the two control
  // values and s is the curve parameter, not the time.
  auto bezier = [](double a, double b, double s) {
    return 3 * a * s * (1 - s) * (1 - s) + 3 * b * s * s * (1 - s) + s * s * s;
  };
  // Finds the parameter s whose horizontal coordinate is x by bisection, which works because that
  // coordinate rises steadily with s. Forty halvings narrow the interval to 2^-40.
  double lo = 0, hi = 1, s = x;
  for (int i = 0; i < 40; ++i) {
    s = (lo + hi) / 2;
    if (bezier(0.42, 0.58, s) < x) lo = s;
    else hi = s;
  }
  // The vertical control values are 0 and 1. For x = 0.5 the search ends at s = 0.5 and this gives
  // 0.375 + 0.125 = 0.5.
  return bezier(0.0, 1.0, s);
}

using Value = std::variant<std::vector<QColor>, QPointF, double>;

// Blends two keyframes, with t from 0 to 1. Both must hold the same kind of value, because
// std::get throws on a mismatch.
Value lerp(const Value& a, const Value& b, double t) {
  if (auto* pa = std::get_if<QPointF>(&a)) {
    const QPointF pb = std::get<QPointF>(b);
    return *pa + (pb - *pa) * t;
  }
  if (auto* da = std::get_if<double>(&a)) return *da + (std::get<double>(b) - *da) * t;
  const auto& ca = std::get<std::vector<QColor>>(a);
  const auto& cb = std::get<std::vector<QColor>>(b);
  std::vector<QColor> out;
  // The shorter list sets the length of the result. Alpha is forced to 1, so translucent colours
  // such as the glow rims can't be animated through here without losing their transparency.
  for (std::size_t i = 0; i < ca.size() && i < cb.size(); ++i)
    out.push_back(QColor::fromRgbF(float(ca[i].redF() + (cb[i].redF() - ca[i].redF()) * t),
                                   float(ca[i].greenF() + (cb[i].greenF() - ca[i].greenF()) * t),
                                   float(ca[i].blueF() + (cb[i].blueF() - ca[i].blueF()) * t), 1.0f));
  return out;
}

}  // namespace

const std::vector<PlasmaStyle>& allPlasmaStyles() {
  static const std::vector<PlasmaStyle> all{PlasmaStyle::solar, PlasmaStyle::prism, PlasmaStyle::spectrum,
                                            PlasmaStyle::ember, PlasmaStyle::lilac};
  return all;
}

std::string toString(PlasmaStyle style) { return info(style).raw; }

// The match is exact and case-sensitive; other text gives nullopt instead of the prism fallback
// that info() uses.
std::optional<PlasmaStyle> plasmaStyleFromRawValue(std::string_view raw) {
  for (const auto& s : styles())
    if (raw == s.raw) return s.style;
  return std::nullopt;
}

const std::vector<PlasmaRGB>& defaultPaletteComponents(PlasmaStyle style) { return info(style).palette; }

std::vector<QColor> defaultPalette(PlasmaStyle style) {
  std::vector<QColor> colors;
  for (const auto& c : info(style).palette) colors.push_back(clampedColor(c));
  return colors;
}

double speedFactor(PlasmaStyle style) { return info(style).speed; }

PlasmaLayerView::PlasmaLayerView(QWidget* parent) : QWidget(parent) {
  configureRootLayer();
  // About 30 repaints a second. The timer isn't started here but in restartAnimations(), once
  // there is something to animate.
  frameTimer_.setInterval(33);
  connect(&frameTimer_, &QTimer::timeout, this, [this] { update(); });
}

std::string PlasmaLayerView::name() const {
  return currentConfiguration_ ? currentConfiguration_->debugName : "unknown";
}

void PlasmaLayerView::configureRootLayer() {
  setAttribute(Qt::WA_TranslucentBackground);
  setAutoFillBackground(false);
  VelmoraLogger::easyMode().info("[PlasmaLayer] root layer configured renderer=CoreAnimation");
}

// Sets colours but no geometry, so it may be called before the widget has a size; the later resize
// then starts the animations. The stored configuration keeps the palette as given, and
// restartAnimations() sanitizes it again.
void PlasmaLayerView::configure(PlasmaLayerConfiguration configuration) {
  currentConfiguration_ = std::move(configuration);
  const auto palette = sanitizedPalette(currentConfiguration_->palette);
  backgroundLayer_.colors.clear();
  for (const auto& c : palette) backgroundLayer_.colors.push_back(clampedColor(c));
  primaryGlowLayer_.radial = secondaryGlowLayer_.radial = true;
  // Positions 3 and 4 exist for input of any length because sanitizedPalette() returns exactly
  // five colours.
  QColor primary = clampedColor(palette[3]), secondary = clampedColor(palette[4]);
  // The rim stop is the same colour with alpha 0, so each disc fades out instead of ending in a
  // visible edge.
  primaryGlowLayer_.colors = {primary, QColor(primary.red(), primary.green(), primary.blue(), 0)};
  secondaryGlowLayer_.colors = {secondary, QColor(secondary.red(), secondary.green(), secondary.blue(), 0)};
  restartAnimations("configuration applied");
}

void PlasmaLayerView::updateGradientFrames(const std::string& reason) {
  const double w = width(), h = height();
  if (w <= 0 || h <= 0) {
    VelmoraLogger::easyMode().info(
        "[PlasmaLayer] layout skipped reason=%{public}s branch=empty-bounds width=%{public}s height=%{public}s "
        "name=%{public}s",
        reason, n(w), n(h), name());
    return;
  }
  // An unchanged size returns early, which keeps a repeated layout from restarting the motion.
  if (QSizeF(w, h) == lastLayoutSize_) return;
  lastLayoutSize_ = QSizeF(w, h);
  // The glow squares follow the longer side and so reach past the widget. At 800 x 600, m is 800
  // and the diameters are 1280 and 920.
  const double m = std::max(w, h), p = 1.6 * m, s = 1.15 * m;
  backgroundLayer_.bounds = QRectF(0, 0, w, h);
  backgroundLayer_.position = QPointF(w / 2, h / 2);
  primaryGlowLayer_.bounds = QRectF(0, 0, p, p);
  primaryGlowLayer_.position = QPointF(w / 2, h / 2);
  secondaryGlowLayer_.bounds = QRectF(0, 0, s, s);
  secondaryGlowLayer_.position = QPointF(w / 2, h / 2);
  VelmoraLogger::easyMode().info(
      "[PlasmaLayer] layout frames applied reason=%{public}s name=%{public}s width=%{public}s height=%{public}s "
      "primaryDiameter=%{public}s secondaryDiameter=%{public}s",
      reason, name(), n(w), n(h), n(p), n(s));
  // The motion paths are computed from the widget's size, so they must be rebuilt. Before the
  // first configure() the geometry is just stored.
  if (currentConfiguration_) restartAnimations("bounds changed");
}

// Cycle lengths in seconds, shorter for a higher speed. Prism at scale 1 has speed 0.62, giving
// about 16.1 and 11.3.
PlasmaLayerView::Durations PlasmaLayerView::durations(const PlasmaLayerConfiguration& configuration) {
  const double speed = double(configuration.scale) * speedFactor(configuration.style);
  // Also catches zero and negative speeds before the division. 100 and 70 are what the formulas
  // below give at speed 0.1, so there is no jump at the limit.
  if (speed <= 0.1) return {100, 70};
  // The two-second floor takes effect above speed 5 for the base cycle and above 3.5 for the
  // radial one.
  return {std::max(2.0, 10 / speed), std::max(2.0, 7 / speed)};
}

// Without a configuration or a size it returns before touching the current animations or the
// timer.
void PlasmaLayerView::restartAnimations(const std::string& reason) {
  const auto& log = VelmoraLogger::easyMode();
  if (!currentConfiguration_) {
    log.info("[PlasmaLayer] animation skipped reason=%{public}s branch=no-configuration", reason);
    return;
  }
  if (!(width() > 0) || !(height() > 0)) {
    log.info("[PlasmaLayer] animation skipped reason=%{public}s branch=empty-bounds name=%{public}s width=%{public}s "
             "height=%{public}s",
             reason, name(), n(width()), n(height()));
    return;
  }
  const auto palette = sanitizedPalette(currentConfiguration_->palette);
  const Durations d = durations(*currentConfiguration_);
  // Must come before the add calls, since it clears the maps they fill.
  stopAnimations("restart " + reason);
  addColorAnimation(backgroundLayer_, palette, d.base);
  // Each start point and its matching end point add up to (1, 1), and both lists share one
  // duration, so the gradient axis turns about the centre of the view. The first and last points
  // are equal, which hides the loop's seam.
  addPointAnimation(backgroundLayer_, "startPoint", {{0, 0.45}, {0.18, 0}, {0, 0.65}, {0, 0.45}}, d.base);
  addPointAnimation(backgroundLayer_, "endPoint", {{1, 0.55}, {0.82, 1}, {1, 0.35}, {1, 0.55}}, d.base);
  const QRectF bounds(0, 0, width(), height());
  addPositionAnimation(primaryGlowLayer_, primaryMotionPoints(bounds), d.radial);
  // The factors 1.3, 0.7 and 0.9 give the drifts and pulses different periods, so the two glows
  // don't move in step.
  addPositionAnimation(secondaryGlowLayer_, secondaryMotionPoints(bounds), 1.3 * d.radial);
  addOpacityAnimation(primaryGlowLayer_, 0.42, 0.72, 0.7 * d.radial);
  addOpacityAnimation(secondaryGlowLayer_, 0.28, 0.46, 0.9 * d.radial);
  clock_.restart();
  // A hidden widget gets its keyframes but no timer; showEvent() comes back here and starts it.
  if (isVisible()) frameTimer_.start();
  log.info("[PlasmaLayer] animation started reason=%{public}s name=%{public}s renderer=CoreAnimation "
           "baseDuration=%{public}s radialDuration=%{public}s",
           reason, name(), n(d.base), n(d.radial));
}

// Leaves colours, bounds and resting positions in place, so a paint after this shows the layers
// still.
void PlasmaLayerView::stopAnimations(const std::string& reason) {
  VelmoraLogger::easyMode().info("[PlasmaLayer] stopAnimations reason=%{public}s name=%{public}s", reason, name());
  backgroundLayer_.animations.clear();
  primaryGlowLayer_.animations.clear();
  secondaryGlowLayer_.animations.clear();
  frameTimer_.stop();
}

// Returns exactly five colours: extra ones are dropped and gaps are filled from the start of the
// prism palette. Two given colours are followed by prism's first three, not its last three.
std::vector<PlasmaRGB> PlasmaLayerView::sanitizedPalette(const std::vector<PlasmaRGB>& palette) {
  std::vector<PlasmaRGB> result(palette.begin(), palette.begin() + std::min<std::size_t>(palette.size(), 5));
  for (const auto& c : defaultPaletteComponents(PlasmaStyle::prism)) {
    if (result.size() >= 5) break;
    result.push_back(c);
  }
  return result;
}

// Yields each rotation and then the original again, so the cycle closes without a jump: A B C
// gives ABC, BCA, CAB, ABC. An empty palette gives no keyframes.
std::vector<std::vector<PlasmaRGB>> PlasmaLayerView::rotatedPalettes(const std::vector<PlasmaRGB>& palette) {
  std::vector<std::vector<PlasmaRGB>> result;
  if (palette.empty()) return result;
  for (std::size_t k = 0; k < palette.size(); ++k) {
    std::vector<PlasmaRGB> rotated(palette.begin() + k, palette.end());
    rotated.insert(rotated.end(), palette.begin(), palette.begin() + k);
    result.push_back(std::move(rotated));
  }
  result.push_back(palette);
  return result;
}

// The paths are written with y pointing up, as the layer geometry is.
std::vector<QPointF> PlasmaLayerView::primaryMotionPoints(const QRectF& r) {
  const double w = r.width(), h = r.height(), minX = r.left(), minY = r.top(), maxX = r.right(), maxY = r.bottom();
  const QPointF first(minX + 0.18 * w, r.center().y());
  // A closed loop of four points. At 800 x 600 it runs (144, 300), (400, 108), (704, 300), (400,
  // 504) and back; with y pointing up, the second point is painted at y = 492, near the bottom.
  return {first,
          {r.center().x(), minY + 0.18 * h},
          {maxX - 0.12 * w, r.center().y()},
          {r.center().x(), maxY - 0.16 * h},
          first};
}

// A closed path through the centre. At 800 x 600 it visits (624, 450), (400, 300) and (96, 132),
// then returns to the first.
std::vector<QPointF> PlasmaLayerView::secondaryMotionPoints(const QRectF& r) {
  const double w = r.width(), h = r.height();
  const QPointF first(r.right() - 0.22 * w, r.bottom() - 0.25 * h);
  return {first, r.center(), {r.left() + 0.12 * w, r.top() + 0.22 * h}, first};
}

// Five colours make six keyframes. Over each segment a gradient stop moves on to the next palette
// colour, so one duration takes it through the whole palette.
void PlasmaLayerView::addColorAnimation(Layer& layer, const std::vector<PlasmaRGB>& palette, double duration) {
  Animation a{"colors", {}, duration, Animation::Calculation::linear, false};
  for (const auto& rotation : rotatedPalettes(palette)) {
    std::vector<QColor> colors;
    for (const auto& c : rotation) colors.push_back(clampedColor(c));
    a.values.emplace_back(std::move(colors));
  }
  layer.animations["velmora.plasma.colors"] = std::move(a);
}

void PlasmaLayerView::addPointAnimation(Layer& layer, const std::string& keyPath, const std::vector<QPointF>& values,
                                        double duration) {
  Animation a{keyPath, {}, duration, Animation::Calculation::linear, false};
  for (const auto& p : values) a.values.emplace_back(p);
  // The key contains the key path, so the start and end point animations can share a layer. The
  // path must be a name that presented() tests for, or the animation has no effect.
  layer.animations["velmora.plasma." + keyPath] = std::move(a);
}

void PlasmaLayerView::addPositionAnimation(Layer& layer, const std::vector<QPointF>& values, double duration) {
  // Paced timing shares out the time by distance, so long and short legs of the path are travelled
  // at the same pace.
  Animation a{"position", {}, duration, Animation::Calculation::paced, false};
  for (const auto& p : values) a.values.emplace_back(p);
  layer.animations["velmora.plasma.position"] = std::move(a);
}

// The duration covers one direction; with autoreverse a full pulse takes twice as long.
void PlasmaLayerView::addOpacityAnimation(Layer& layer, double from, double to, double duration) {
  layer.animations["velmora.plasma.opacity"] =
      Animation{"opacity", {from, to}, duration, Animation::Calculation::linear, true};
}

// Needs at least one keyframe. Time before the start counts as zero, and a duration that isn't
// positive is treated as one second.
Value PlasmaLayerView::sample(const Animation& a, double seconds) {
  const double duration = a.duration > 0 ? a.duration : 1;
  double phase;
  if (a.autoreverses) {
    // t runs from 0 to 2 and its second half is mirrored. With a duration of 4, second 5 gives t =
    // 1.25 and phase 0.75 on the way back.
    const double t = std::fmod(std::max(0.0, seconds), 2 * duration) / duration;
    phase = t <= 1 ? t : 2 - t;
  } else {
    phase = std::fmod(std::max(0.0, seconds), duration) / duration;
  }
  // Easing applies to the whole cycle, not to each segment, so the motion slows around the loop's
  // start and end.
  const double f = easeInEaseOut(phase);
  const std::size_t count = a.values.size();
  if (count == 1) return a.values[0];
  // The whole part picks the segment and the fraction is the place within it: with six keyframes,
  // f = 0.5 gives 2.5, halfway between keyframes 2 and 3.
  double position = f * double(count - 1);  // in segments
  if (a.calculation == Animation::Calculation::paced && std::holds_alternative<QPointF>(a.values[0])) {
    std::vector<double> lengths;
    double total = 0;
    for (std::size_t i = 1; i < count; ++i) {
      const QPointF d = std::get<QPointF>(a.values[i]) - std::get<QPointF>(a.values[i - 1]);
      lengths.push_back(std::hypot(d.x(), d.y()));
      total += lengths.back();
    }
    // Turns the distance covered back into a segment position. For legs of 100 and 300 with f =
    // 0.5, travelled is 200: the first leg uses 100, and 100 / 300 of the second gives 1.33.
    double travelled = f * total;
    position = 0;
    for (double length : lengths) {
      if (travelled <= length || length == 0) {
        position += length > 0 ? travelled / length : 0;
        break;
      }
      travelled -= length;
      position += 1;
    }
  }
  // At the very end position equals count - 1. Capping the index at count - 2 keeps i + 1 in
  // range, and the fraction of 1 then yields the last keyframe.
  const std::size_t i = std::min<std::size_t>(std::size_t(position), count - 2);
  return lerp(a.values[i], a.values[i + 1], std::clamp(position - double(i), 0.0, 1.0));
}

// Returns the layer with its animated properties replaced by their values at this time; the rest
// keep their resting values. Each key path must carry the matching value type, or std::get throws.
PlasmaLayerView::Layer PlasmaLayerView::presented(const Layer& layer, double seconds) const {
  // The animations themselves are not copied: this runs for every layer on every paint.
  Layer out{layer.bounds,     layer.position, layer.opacity, layer.colors,
            layer.startPoint, layer.endPoint, layer.radial,  {}};
  for (const auto& [key, a] : layer.animations) {
    const Value v = sample(a, seconds);
    if (a.keyPath == "colors") out.colors = std::get<std::vector<QColor>>(v);
    else if (a.keyPath == "startPoint") out.startPoint = std::get<QPointF>(v);
    else if (a.keyPath == "endPoint") out.endPoint = std::get<QPointF>(v);
    else if (a.keyPath == "position") out.position = std::get<QPointF>(v);
    else if (a.keyPath == "opacity") out.opacity = std::get<double>(v);
  }
  return out;
}

void PlasmaLayerView::setAnimationTimeForTesting(std::optional<double> seconds) {
  // An empty value hands painting back to the clock.
  testTime_ = seconds;
  update();
}

void PlasmaLayerView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  updateGradientFrames("layout");
}

void PlasmaLayerView::windowMoved(bool attached) {
  if (!currentConfiguration_) {
    VelmoraLogger::easyMode().info("[PlasmaLayer] window move skipped branch=no-configuration hasWindow=%{bool}d",
                                   attached);
    return;
  }
  VelmoraLogger::easyMode().info(attached ? "[PlasmaLayer] window move attached name=%{public}s"
                                          : "[PlasmaLayer] window move detached name=%{public}s",
                                 name());
  // Attaching goes through a full restart because detaching cleared the keyframes. A second attach
  // is harmless, as the restart clears them first.
  if (attached) restartAnimations("window attached");
  else stopAnimations("window detached");
}

void PlasmaLayerView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  windowMoved(true);
}

void PlasmaLayerView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  windowMoved(false);
}

void PlasmaLayerView::paintEvent(QPaintEvent*) {
  const double h = height();
  // The test time wins over the clock. The clock is invalid until the first restart, and time 0 is
  // used until then.
  const double t = testTime_ ? *testTime_ : clock_.isValid() ? clock_.elapsed() / 1000.0 : 0;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  auto flip = [h](QPointF point) { return QPointF(point.x(), h - point.y()); };

  const Layer background = presented(backgroundLayer_, t);
  if (!background.colors.empty()) {
    const QRectF r = background.bounds;
    // Maps unit coordinates with y up to widget pixels with y down. At 800 x 600, (0.18, 0)
    // becomes (144, 600) on the bottom edge.
    auto unit = [&](QPointF u) { return QPointF(r.left() + u.x() * r.width(), r.top() + (1 - u.y()) * r.height()); };
    QLinearGradient gradient(unit(background.startPoint), unit(background.endPoint));
    const std::size_t count = background.colors.size();
    // Spreads the stops evenly, five colours landing at 0, 0.25, 0.5, 0.75 and 1. The count check
    // avoids dividing by zero for a single colour.
    for (std::size_t i = 0; i < count; ++i)
      gradient.setColorAt(count > 1 ? double(i) / double(count - 1) : 0, background.colors[i]);
    p.fillRect(r, gradient);
  }
  // The glows blend over the background, so they must be drawn after it. A glow without colours or
  // bounds, as before configuration or layout, is skipped.
  for (const Layer* source : {&primaryGlowLayer_, &secondaryGlowLayer_}) {
    const Layer glow = presented(*source, t);
    if (glow.colors.size() < 2 || glow.bounds.isEmpty()) continue;
    const QPointF centre = flip(glow.position);
    const double radius = glow.bounds.width() / 2;
    QRadialGradient gradient(centre, radius);
    gradient.setColorAt(0, glow.colors[0]);
    gradient.setColorAt(1, glow.colors[1]);
    // Painter opacity persists between calls, so it is set for each glow; the background was
    // filled earlier at full opacity.
    p.setOpacity(glow.opacity);
    // The square's corners lie outside the radius, where the gradient continues its last stop;
    // that stop is transparent, so the shape still looks round.
    p.fillRect(QRectF(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius), gradient);
  }
}

}  // namespace velmora
