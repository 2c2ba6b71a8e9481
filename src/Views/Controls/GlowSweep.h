#pragma once

#include <QColor>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velmora {

enum class GlowSweepDirection { leftToRight, rightToLeft };
std::string toString(GlowSweepDirection direction);  // the raw value
std::optional<GlowSweepDirection> glowSweepDirectionFromRawValue(std::string_view raw);

// Redraws its content in a base colour and lets a soft band of a glow
// colour sweep across it, endlessly. The content only gives the shape: it
// is laid out but never drawn itself.
class GlowSweep : public QWidget {
  Q_OBJECT

 public:
  GlowSweep(QWidget* content, QColor baseColor, QColor glowColor, double duration, double bandWidth,
            GlowSweepDirection direction, std::string debugName, QWidget* parent = nullptr);

  // The band centre's horizontal offset from the content's centre:
  // progress 0 is the start position, 1 the end position.
  static double bandOffset(GlowSweepDirection direction, double width, double bandWidth, double progress);

  // One frame of the sweep every so many milliseconds while its band is
  // over the content's ink, none while it runs over empty space. The band is
  // soft (its light fades over 75 points to each side), so 20 frames a
  // second move it smoothly; each frame costs a wake-up and an X round trip.
  static constexpr int frameIntervalMs = 50;

  bool animate() const { return animate_; }
  double progress() const { return progress_; }
  // Whether a frame is due later; false while hidden and while frozen.
  bool framesScheduled() const { return frameTimer_.isActive(); }
  // Where in the sweep's area the content has pixels of its own.
  QRect inkRect();
  // Tests: freezes the sweep at a position.
  void setProgressForTesting(double progress);
  QWidget* content() const { return content_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QImage contentMask();
  // The content's shape in the base colour, made again only when it changes.
  const QImage& baseLayer();
  // Keeps what the paint device holds under `region` before this widget draws.
  void keepBackdrop(QPainter& painter, const QRegion& region);
  // Where the band is drawn at `progress`, in this widget.
  QRectF bandRect(double progress) const;
  // The progress range in which the band's strip meets the ink; none without ink.
  std::optional<std::pair<double, double>> inkSpan();
  void setProgress(double progress);
  // Draws the frame due now and sets the timer for the next one.
  void frame();
  // The sweep's clock, in cycles since it started; its fraction is the progress.
  double cyclesNow() const;
  void scheduleFrame(int milliseconds, bool repeating);
  void resume();
  void pause();

  QPointer<QWidget> content_;
  QColor baseColor_, glowColor_;
  double duration_, bandWidth_;
  GlowSweepDirection direction_;
  std::string debugName_;
  bool animate_ = false;
  bool geometryAppeared_ = false;
  bool renderingContent_ = false;
  double progress_ = 0;
  // The sweep runs on a clock of its own, so that its speed does not
  // depend on how often a frame is drawn; paused, it keeps its progress.
  QTimer frameTimer_;
  QElapsedTimer clock_;
  double cyclesAtClockStart_ = 0;
  bool running_ = false;
  double lastCycle_ = 0;
  QImage baseLayer_;  // null: to be made
  QRect inkRect_;
  // A frame is drawn here and then copied out, so no image is made per frame.
  QImage frameImage_;
  // What the window shows under this widget, and whether all of it is known.
  QImage backdrop_;
  bool backdropKnown_ = false;
  // The strips the sweep itself asked for and that have not been painted yet.
  QRegion requested_;
};

// Wraps `content` in a glow sweep.
GlowSweep* glowSweep(QWidget* content, QColor baseColor, QColor glowColor, double duration, double bandWidth,
                     GlowSweepDirection direction, std::string debugName);

}  // namespace velmora
