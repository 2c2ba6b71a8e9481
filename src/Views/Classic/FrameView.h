#pragma once

#include <QImage>
#include <QWidget>

namespace velmora {

class VideoSource;

// One classic source's picture: the newest frame, aspect-fit on black.
// Frames arrive through the source's signal (queued) and only repaint.
class FrameView : public QWidget {
  Q_OBJECT

 public:
  explicit FrameView(QWidget* parent = nullptr);

  // Shows the source's frames from now on, starting with `initialFrame`.
  void follow(VideoSource& source, const QImage& initialFrame);
  const QImage& frame() const { return frame_; }

 public slots:
  void display(const QImage& frame);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage frame_;
};

}  // namespace velmora
