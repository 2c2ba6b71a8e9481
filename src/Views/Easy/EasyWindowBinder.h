#pragma once

#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QSizeF>
#include <QWindow>
#include <functional>
#include <optional>
#include <vector>

class QWidget;

namespace velmora {

// Watches a widget's placement and reports which window it is in, its frame
// in that window's coordinates (origin at the content's bottom-left, y up)
// and the normalised rotation, once per change.
class EasyWindowBinder : public QObject {
  Q_OBJECT

 public:
  using Callback = std::function<void(QWindow* window, QRectF frameInWindow, int rotationDegrees)>;

  explicit EasyWindowBinder(QWidget* target);
  ~EasyWindowBinder() override;

  // Copies the inputs and checks again on the next main-queue turn.
  void update(QSizeF phoneScreenSize, int displayRotationDegrees, Callback onSurfaceChange);
  void reportWindowIfNeeded();

  // The window a widget is in, if it has a native top-level one.
  static QWindow* hostWindow(const QWidget* widget);
  // A widget's rectangle in its top-level window's y-up coordinates.
  static QRectF frameInWindow(const QWidget* widget);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void watchAncestors();

  QPointer<QWidget> target_;
  QSizeF phoneScreenSize_{390, 844};
  int displayRotationDegrees_ = 0;
  Callback onSurfaceChange_;
  QPointer<QWindow> lastWindow_;
  bool hadWindow_ = false;
  QRectF lastFrameInWindow_;
  bool lastFrameNull_ = true;
  std::optional<int> lastDisplayRotationDegrees_;
  std::vector<QPointer<QObject>> watched_;
};

}  // namespace velmora
