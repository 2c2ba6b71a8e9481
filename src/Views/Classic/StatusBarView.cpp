/*
 * Draws a translucent bar with a coloured dot, the source or mode name, the latency and a WS mark.
 * setValues() is the one way in: it turns the raw values into colours and texts through the static
 * helpers, puts them into the child widgets and resizes the bar. The text getters read back from
 * the labels, so no second copy of the texts has to be kept in step.
 */
#include "Views/Classic/StatusBarView.h"

#include "App/Diagnostics/DiagnosticsViewModel.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <cmath>
#include <cstdint>

namespace velmora {

namespace {

const QColor green(52, 199, 89), indigo(88, 86, 214), cyan(50, 173, 230), secondary(152, 152, 157);
const QColor red(255, 59, 48);

// The source's dot: a filled circle of 8 points.
class Dot : public QWidget {
 public:
  explicit Dot(QWidget* parent) : QWidget(parent) { setFixedSize(8, 8); }
  QColor color;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(rect());
  }
};

// The fixed-pitch variant serves the latency, whose label then keeps its width while the number of
// digits stays the same.
QFont caption(bool bold = false, bool monospacedDigits = false) {
  QFont font = monospacedDigits ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QFont();
  font.setPointSizeF(8.5);
  font.setBold(bold);
  return font;
}

}  // namespace

StatusBarView::StatusBarView(QWidget* parent) : QWidget(parent) {
  setObjectName("mirror-status-bar");
  setAccessibleName("Status bar");
  // The bar lies over the picture, so mouse events have to go on to what is beneath it.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 4, 12, 4);
  row->setSpacing(16);
  dot_ = new Dot(this);
  label_ = new QLabel(this);
  latency_ = new QLabel(this);
  ws_ = new QLabel("WS", this);
  label_->setObjectName("mirror-status-source");
  latency_->setObjectName("mirror-status-latency");
  ws_->setObjectName("mirror-status-ws");
  label_->setFont(caption());
  latency_->setFont(caption(false, true));
  ws_->setFont(caption(true));
  // The casts give the list a single element type, which the loop needs to deduce it.
  for (QWidget* w : {dot_, static_cast<QWidget*>(label_), static_cast<QWidget*>(latency_), static_cast<QWidget*>(ws_)})
    row->addWidget(w, 0, Qt::AlignVCenter);
  // Fills the labels and colours with defined values before the first paint.
  setValues(0, DisplayMode::screenshot, VelmoraVideoSourceKind::none, false, false);
}

QString StatusBarView::sourceLabel(VelmoraVideoSourceKind source, DisplayMode mode) {
  // Without a source the bar names the display mode.
  if (source == VelmoraVideoSourceKind::none) return QString::fromStdString(toString(mode));
  return QString::fromStdString(DiagnosticsViewModel::videoSourceName(source));
}

QColor StatusBarView::sourceColor(VelmoraVideoSourceKind source) {
  switch (source) {
    case VelmoraVideoSourceKind::airPlay: return indigo;
    case VelmoraVideoSourceKind::iosScreenCaptureUSB: return cyan;
    case VelmoraVideoSourceKind::none: return secondary;
    // A source without a case of its own shows green.
    default: return green;
  }
}

QString StatusBarView::latencyText(double latency) {
  // Doubles at or beyond 2^63 do not fit the whole-number type.
  if (!std::isfinite(latency) || std::fabs(latency) >= 9.2233720368547758e18) return "0ms";
  // 16.9 gives "16ms" and -3.7 gives "-3ms"; the check above keeps the cast within the type's
  // range.
  return QString::asprintf("%lldms", static_cast<long long>(std::trunc(latency)));
}

void StatusBarView::setValues(double latency, DisplayMode mode, VelmoraVideoSourceKind source, bool inputWSConnected,
                              bool keyboardExtConnected) {
  dotColor_ = sourceColor(source);
  // The cast holds because the constructor puts nothing but a Dot in dot_.
  static_cast<Dot*>(dot_)->color = dotColor_;
  dot_->update();
  label_->setText(sourceLabel(source, mode));
  latency_->setText(latencyText(latency));
  inputWSConnected_ = inputWSConnected;
  keyboardExtConnected_ = keyboardExtConnected;
  ws_->setStyleSheet(QString("color: %1").arg((inputWSConnected ? green : red).name()));
  ws_->setAccessibleName(inputWSConnected ? "WS connected" : "WS disconnected");
  // Put together from the labels' own texts, so it has to follow the setText() calls above.
  setAccessibleDescription(label_->text() + " " + latency_->text() + " " + ws_->accessibleName());
  for (QLabel* l : {label_, latency_}) l->setStyleSheet("color: white");
  // New texts can change the width that the row needs.
  adjustSize();
}

QString StatusBarView::labelText() const { return label_->text(); }
QString StatusBarView::latencyDisplayed() const { return latency_->text(); }

void StatusBarView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(30, 30, 32, 190));  // a thin frosted band over the picture
  p.drawRoundedRect(QRectF(rect()), 8, 8);
}

}  // namespace velmora
