/*
 * Declares the overlay widget and the plain data it shows. apply() and applyMetrics() turn
 * notifications into a stored sample or stored metrics, and the paint methods read only those.
 * Parsing, scaling and line building are static, so they can be called without a widget.
 */
#pragma once

#include <QColor>
#include <QPointF>
#include <QSizeF>
#include <QStringList>
#include <QWidget>
#include <optional>
#include <string>

#include "App/Easy/EasyNotificationValues.h"
#include "Platform/Queues/NotificationCenter.h"

namespace velmora {

class DispatchQueue;

// The pointer-accuracy experiment's overlay: for the latest tap the target
// (T), the mapped release point (M), the virtual pointer (V) and the actual
// tap (A) with dashed error lines to A, a legend, the sample's identity and
// running statistics. It takes no clicks.
class EasyPointerTransportOverlay : public QWidget {
  Q_OBJECT

 public:
  // One tap's measurements in phone coordinates. Only the target point is always there; an empty
  // optional means that its marker and line are not drawn.
  struct PointerTransportVisualSample {
    std::string phase;
    long long sequence = 0;
    std::string variant;
    QPointF targetPhonePoint;
    std::optional<QPointF> mappedPhonePoint;
    std::optional<QPointF> virtualPhonePoint;
    std::optional<QPointF> actualPhonePoint;
    std::string note;
  };
  // Statistics as received: the overlay computes none of them itself. The target values are
  // required, while the mapped and virtual groups may be partly or wholly empty.
  struct PointerTransportMetrics {
    std::string variant;
    long long count = 0;
    double meanTargetDistance = 0, maxTargetDistance = 0, latestTargetDistance = 0, latestTargetErrorX = 0,
           latestTargetErrorY = 0;
    std::optional<double> meanMappedDistance, maxMappedDistance, latestMappedDistance, latestMappedErrorX,
        latestMappedErrorY;
    std::optional<double> meanVirtualDistance, maxVirtualDistance, latestVirtualDistance, latestVirtualErrorX,
        latestVirtualErrorY;
    std::string targetID = "none";
    long long sequence = 0;
  };
  struct MetricsLine {
    QString text;
    // Selects the dimmer text colour.
    bool secondary = false;
  };

  explicit EasyPointerTransportOverlay(QWidget* parent = nullptr);
  EasyPointerTransportOverlay(NotificationCenter& center, DispatchQueue& mainQueue, QWidget* parent);

  void setPhoneScreenSize(QSizeF size);
  QSizeF phoneScreenSize() const { return phoneScreenSize_; }
  // Ignores a malformed notification and keeps the previous sample.
  void apply(const Notification& notification);
  // Stores new statistics, or clears them when the notification carries a true reset flag.
  void applyMetrics(const Notification& notification);
  const std::optional<PointerTransportVisualSample>& latestSample() const { return latestSample_; }
  const std::optional<PointerTransportMetrics>& metrics() const { return metrics_; }

  // Absent for a malformed sample.
  static std::optional<PointerTransportVisualSample> sample(const EasyNotificationValues::UserInfo& info);
  // A phone point in the overlay (origin top-left).
  static QPointF mapped(QPointF phonePoint, QSizeF phoneScreenSize, QSizeF overlaySize);
  // Leaves out any line whose optional values are not all present.
  static std::vector<MetricsLine> metricsLines(const PointerTransportMetrics& metrics);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  // Uses the widget's current size, so the result holds only for the paint in progress.
  QPointF place(QPointF phonePoint) const { return mapped(phonePoint, phoneScreenSize_, QSizeF(size())); }
  // The secondary list needs one entry per line; corner picks the panel's place, textAlignment the
  // text's place inside it.
  void paintPanel(QPainter& painter, const QStringList& lines, const std::vector<bool>& secondary, Qt::Alignment corner,
                  Qt::Alignment textAlignment);
  void paintLegend(QPainter& painter);
  void paintSample(QPainter& painter, const PointerTransportVisualSample& sample);
  void paintMarker(QPainter& painter, QPointF at, const QColor& color, const QString& label);

  // Borrowed references: the widget owns neither the center nor the queue.
  NotificationCenter& center_;
  DispatchQueue& mainQueue_;
  QSizeF phoneScreenSize_{390, 844};
  // The tokens live as long as the widget, which is the receiver of both observers.
  ObserverToken visualizationObserver_;
  ObserverToken metricsObserver_;
  // Empty until the first valid sample and never cleared afterwards, not even by a metrics reset.
  std::optional<PointerTransportVisualSample> latestSample_;
  std::optional<PointerTransportMetrics> metrics_;
};

}  // namespace velmora
