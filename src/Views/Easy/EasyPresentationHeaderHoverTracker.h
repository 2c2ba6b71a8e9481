#pragma once

#include <QPointF>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

namespace velmora {

class DispatchQueue;

// Reports where the pointer is inside its area, in top-left coordinates, or
// that it is outside, as each event comes: no de-duplication, no delay.
// Like a key-window tracking area it follows the pointer only while its
// window is active. It takes no clicks.
class EasyPresentationHeaderHoverTracker : public QWidget {
  Q_OBJECT

 public:
  using Callback = std::function<void(std::optional<QPointF> location, const std::string& reason)>;

  explicit EasyPresentationHeaderHoverTracker(QWidget* parent = nullptr);
  EasyPresentationHeaderHoverTracker(DispatchQueue& mainQueue, QWidget* parent);

  // Replaces the callback and polls the pointer on the next main-queue turn.
  void update(Callback onHoverChange);
  // The report for a point in the tracker's own (top-left) coordinates: the
  // top and right edges are outside.
  void report(QPointF localLocation, const std::string& reason);
  void reportCurrentMouseLocation(const std::string& reason);

 protected:
  void enterEvent(QEnterEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void reportHover(std::optional<QPointF> location, const std::string& reason);
  void updateTrackingAreas();
  bool windowActive() const;

  DispatchQueue& mainQueue_;
  Callback onHoverChange_;
  bool trackingAreaInstalled_ = false;
};

}  // namespace velmora
