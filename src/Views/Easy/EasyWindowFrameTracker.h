#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRectF>
#include <QSize>
#include <QSizeF>
#include <vector>

#include "Platform/Queues/TimeSource.h"

class QMouseEvent;
class QWidget;

namespace velmora {

class DispatchQueue;

// Watches the Easy window's frame as the window system reports it (each
// ConfigureNotify reaches Qt's native window as a Resize and the widget as
// a Move or Resize) and tells Velmora's own changes from the user's and
// other programs': a place or size is Velmora's own when Velmora asked for
// it, or while it sets the frame and shortly after; a move is the user's
// once the window is mapped; a size change is someone else's. The
// window's activation and the mouse events of everything in it go to the
// listener too.
class EasyWindowFrameTracker : public QObject {
 public:
  class Listener {
   public:
    // A size Velmora gave the window, or one that came while it drives a resize.
    virtual void frameChanged() = 0;
    // The user moved the window.
    virtual void moved() = 0;
    // Someone else changed the window's size; the one it had before.
    virtual void resized(QSize oldContentSize) = 0;
    // The window manager framed the window at another size while placing it;
    // the size Velmora last gave it.
    virtual void placed(QSize ownContentSize) = 0;
    virtual void activated() = 0;
    virtual void deactivated() = 0;
    // True when the event is taken.
    virtual bool mouseEvent(QMouseEvent* event) = 0;

   protected:
    ~Listener() = default;
  };

  static constexpr Duration programmaticGrace = std::chrono::milliseconds(500);

  EasyWindowFrameTracker(DispatchQueue& queue, Listener& listener);
  ~EasyWindowFrameTracker() override;

  void track(QWidget* window);
  void stop();
  QWidget* window() const { return window_; }

  // Frame and content in Qt's screen coordinates; the frame adds the window
  // manager's decorations, when there are any.
  QSizeF contentSize() const;
  QRectF frame() const;
  QSizeF frameExtra() const;

  // Velmora's own frame change: the moves it brings are not the user's.
  void setFrame(const QRectF& frame);
  // Opens the time in which the window system's moves count as Velmora's own.
  void openGrace();
  bool isInGrace() const;
  // While a resize runs, every size and move belongs to it.
  void setResizing(bool resizing) { resizing_ = resizing; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPoint decorationOffset() const;  // from the frame's origin to the content's
  void nativeWindowEvent(QEvent* event);
  void windowEvent(QEvent* event);
  template <typename T>
  static void noteRequested(std::vector<T>& requests, T value);
  // True, and forgotten with those before it, when Velmora asked for this value.
  template <typename T>
  static bool takeRequested(std::vector<T>& requests, T value);

  DispatchQueue& queue_;
  Listener& listener_;
  QPointer<QWidget> window_;
  bool filterInstalled_ = false;
  TimePoint graceUntil_ = TimePoint::min();
  bool settingFrame_ = false;
  bool resizing_ = false;
  // Sizes and places Velmora gave the window that the window system has not confirmed yet.
  std::vector<QSize> requestedSizes_;
  std::vector<QPoint> requestedPositions_;
  // Shown and not mapped yet: the window manager is still placing it.
  bool awaitingPlacement_ = false;
  // The configure just reported to the native window was one of them.
  bool configureWasRequested_ = false;
  // The content size the window had once its last resize was dealt with.
  // A remade native window reports the size the old one last confirmed as
  // the size it had, which may be long out of date.
  QSize settledSize_;
};

}  // namespace velmora
