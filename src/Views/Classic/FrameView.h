#pragma once

#include <QImage>
#include <QWidget>

namespace velmora {

// One classic source's picture: the newest frame, aspect-fit on black.
// Frames arrive through the source's signal (queued) and only repaint.
class FrameView : public QWidget {
  Q_OBJECT

 public:
  explicit FrameView(QWidget* parent = nullptr);

  // Shows the manager's frames from now on, starting with `initialFrame`.
  template <typename Manager>
  void follow(Manager* manager, const QImage& initialFrame) {
    connect(manager, &Manager::framePublished, this, &FrameView::display, Qt::QueuedConnection);
    display(initialFrame);
  }
  const QImage& frame() const { return frame_; }

 public slots:
  void display(const QImage& frame);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage frame_;
};

}  // namespace velmora
