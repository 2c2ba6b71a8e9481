#pragma once

#include <QColor>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>
#include <optional>
#include <string>
#include <string_view>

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

  bool animate() const { return animate_; }
  double progress() const { return progress_; }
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
  void setProgress(double progress);

  QPointer<QWidget> content_;
  QColor baseColor_, glowColor_;
  double duration_, bandWidth_;
  GlowSweepDirection direction_;
  std::string debugName_;
  bool animate_ = false;
  bool geometryAppeared_ = false;
  bool renderingContent_ = false;
  double progress_ = 0;
  QVariantAnimation animation_;
  QImage baseLayer_;  // null: to be made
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
