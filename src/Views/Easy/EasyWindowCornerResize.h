#pragma once

#include <QPointF>
#include <QRectF>
#include <QSize>
#include <QSizeF>
#include <optional>

#include "App/Easy/EasyWindowAspectPolicy.h"

class QMouseEvent;

namespace velmora {

class EasyWindowFrameTracker;

// Resizing the Easy window from its corners only, keeping the phone's
// aspect: a left press in a corner outside the phone outline starts a
// resize that this drives, the corner opposite the dragged one staying
// where it was; a size change from outside is answered at once as a
// one-step resize, decided from where the pointer is. Resizes that start
// away from a corner keep the size the window had.
class EasyWindowCornerResize {
 public:
  class Host {
   public:
    virtual EasyWindowAspectState aspectState() const = 0;
    virtual bool hasVideoFrame() const = 0;
    // A resize from a corner ended; the driver is the dimension that moved most.
    virtual void cornerResizeEnded(EasyWindowResizeDriver driver) = 0;

   protected:
    ~Host() = default;
  };

  EasyWindowCornerResize(EasyWindowFrameTracker& tracker, Host& host);

  // The window's mouse events; true when the resize takes the event.
  bool mouseEvent(QMouseEvent* event);
  // A resize in steps: its start, each proposed frame size (answered with
  // the frame size to take) and its end.
  void begin(QPointF pointer);
  QSizeF propose(QSizeF proposedFrameSize, QPointF pointer);
  void end();
  // Someone else's size change, answered in one step.
  void answerForeignResize(QSizeF oldContentSize);

  bool isActive() const { return active_; }
  void reset();

 private:
  void setActive(bool active);

  EasyWindowFrameTracker& tracker_;
  Host& host_;
  bool active_ = false;
  std::optional<QSizeF> startContentSize_;
  std::optional<QSizeF> startFrameSize_;
  std::optional<bool> isCornerAuthorized_;
  struct Drag {
    QPointF pressGlobal;
    QRectF startFrame;
    bool left = false, top = false;
  };
  std::optional<Drag> drag_;
};

}  // namespace velmora
