#pragma once

#include <QRect>
#include <QString>
#include <QVariantAnimation>
#include <QWidget>
#include <optional>

class QLabel;
class QPainter;
class QPalette;
class QRectF;

namespace velmora {

class ActivitySpinner;

// The banner's background: the thin material (the window colour, part
// transparent) in a rounded rectangle with 8-point corners.
struct GlassBannerModifier {
  static constexpr double cornerRadius = 8;
  static void paint(QPainter& painter, const QRectF& rect, const QPalette& palette);
};

// The banner the classic window floats at its top edge while the USB
// connection is re-established: a spinner while reconnecting, else the
// green wifi symbol, then the message. It moves in from the top edge with
// a fade and leaves the same way. The owner raises it over its content and
// calls place() whenever its content area changes.
class ReconnectBannerView : public QWidget {
  Q_OBJECT

 public:
  static constexpr int topPadding = 8;
  static constexpr int transitionMs = 300;

  ReconnectBannerView(QString message = {}, bool isReconnecting = false, QWidget* parent = nullptr);

  // What AppState publishes: a message shows the banner, none hides it.
  void setBanner(const std::optional<QString>& message, bool isReconnecting);
  QString message() const;
  bool isReconnecting() const { return reconnecting_; }
  // Whether the banner is (or is becoming) shown.
  bool isPresented() const { return presented_; }
  // Top-centred in `area`, 8 points below its top edge.
  void place(const QRect& area);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void applyProgress();

  QLabel* wifi_;
  ActivitySpinner* spinner_;
  QLabel* text_;
  QRect area_;
  bool reconnecting_ = false;
  bool presented_ = false;
  double progress_ = 0;  // 0 out of sight, 1 in place
  QVariantAnimation transition_;
  QVariantAnimation textFade_;
};

}  // namespace velmora
